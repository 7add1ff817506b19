// libFuzzer target: the PSIA request-body reader (bounded depth, element count
// and text lengths, every record freed), the reply writer's escaping of the
// texts it read and the writes' required-field check.
#include "psia.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
int gCount;

void walk(PSIA_REQUEST *rq, const PSIA_XML_ELEMENT *e, int depth)
{
    for (; e; e = e->next_sibling)
    {
        if (e->marker != PSIA_XML_MARKER || depth > PSIA_XML_MAX_DEPTH || ++gCount > PSIA_XML_MAX_ELEMENTS)
            std::abort();
        if ((e->name && std::strlen(e->name) > PSIA_XML_MAX_NAME) ||
            (e->text && std::strlen(e->text) > PSIA_XML_MAX_TEXT))
            std::abort();
        if (e->text)
        {
            // A value read back into a reply must not open or close any element.
            xadd_init(rq);
            size_t start = static_cast<size_t>(rq->reply_length);
            xadd_elem(rq, "v", e->text);
            std::string out(rq->reply + start, static_cast<size_t>(rq->reply_length) - start);
            std::string inner = out.substr(3, out.size() - 7);
            if (out.compare(0, 3, "<v>") != 0 || inner.find_first_of("<>") != std::string::npos)
                std::abort();
        }
        walk(rq, e->first_child, depth + 1);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    PSIA_REQUEST rq{};
    rq.body = body.c_str();
    rq.body_length = static_cast<int>(size);
    if (xml_validate(&rq, rq.body, rq.body_length) >= 0)
    {
        gCount = 0;
        walk(&rq, rq.root, 1);
        if (rq.prolog && rq.prolog->first_child)
            std::abort();
        xml_child_text(rq.root, "id");
    }
    // The required-field check of the writes reads the same body again, with
    // nested field paths, and answers only its three codes.
    static const char *const kFields[] = {"id", "Grid/rowGranularity", "A/B/C", "id/"};
    for (const char *root : {"A", "MotionDetection"})
    {
        int st = xml_check_fields(&rq, root, kFields, 4);
        if (st != PSIA_OK && st != PSIA_INVALID_XML_FORMAT && st != PSIA_INVALID_XML_CONTENT)
            std::abort();
    }
    xml_cleanup(&rq);
    xadd_cleanup(&rq);
    if (rq.prolog || rq.root || rq.reply)
        std::abort();
    return 0;
}
