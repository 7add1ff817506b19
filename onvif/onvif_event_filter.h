// Filters of event subscriptions: TopicExpression (topic texts joined by
// '|') and MessageContent (boolean/not/and/or over simple-item brackets),
// evaluated by text search against an ONVIF event word
// (kind << 16 | source << 8 | state).
#pragma once

constexpr int TES_MAX_FILTER = 4;
constexpr int TES_FILTER_TEXT = 1024; // 1,023 characters and the NUL
constexpr int TES_FILTER_VALUE = 128; // an item value: 127 characters and the NUL

enum TES_FILTER_KIND
{
    TES_FILTER_NONE = 0,
    TES_FILTER_MESSAGE_CONTENT = 1,
    TES_FILTER_TOPIC_EXPRESSION = 2,
};

// The filters of one subscription.
struct TES_FILTERS
{
    int kind[TES_MAX_FILTER];
    char text[TES_MAX_FILTER][TES_FILTER_TEXT];
};

// Stores one filter element (its XML text) in the first free filter: 0 when
// stored and understood, -1 otherwise (no free filter, neither kind, no
// content, a content too long for its buffer, or an expression that does not
// parse).
int tes_FilterAdd(TES_FILTERS &f, const char *element);
// 1 when the word passes every stored filter, else 0.
int tes_FilterCheck(const TES_FILTERS &f, unsigned word);

// TopicExpression: 1 or 0, -1 when a part is not recognised.
int tes_ParseTEF_Expression(const char *text, unsigned word);
int tes_ParseTEF_CheckEvent(const char *part, int length, unsigned word);
// MessageContent: the expression's value (0 or 1), -1 when not understood.
int tes_ParseMCF_Expression(const char *text, unsigned word);
// The inside of an item bracket: 1, 0 or -1.
int tes_ParseMCF_AttrExpr(const char *text, unsigned word);
// One item: item 1 for @Name, 2 for @Value; the item code (-1 not
// recognised, 0 does not apply, 1 video-source item, 2 input or relay item,
// 3 state item).
int tes_ParseMCF_CheckEvent(int item, const char *value, unsigned word);
