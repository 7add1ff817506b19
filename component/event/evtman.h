// Event manager: the state of every event the camera knows, and the actions
// (beep state, two relays on the single alarm output, e-mail, clip window,
// upload window) that events and output requests switch on and hold for a
// configured time afterwards.
#pragma once

constexpr int EVT_MAX_CONNECTION = 128;
constexpr int EVT_SENSORS = 8;
constexpr int EVT_ACTIONS = 7;
constexpr int EVT_LASTFRAME_CHANNELS = 4;

struct EVENT_CONNECTION
{
    int kind; // -1 free; 1, 2 drive actions; 3 contributes to queries only
    int system_id;
    int sensor[EVT_SENSORS];
    int video_loss;
    int motion;
    int value3;
    int audio_detection;
    int output_request[EVT_ACTIONS];
    int value5[EVT_ACTIONS];
};

struct EVENT_STATE
{
    int local_sensor[EVT_SENSORS];
    int video_loss;
    int motion;
    int disconnect;
    int audio_detection;
    int line_crossing;
    int intrusion;
    int tampering;
    int local_output_request[EVT_ACTIONS];
    int action_state[EVT_ACTIONS];
    int snapshot_mail_code;
    int upload_code;
    int last_connection;
    EVENT_CONNECTION connection[EVT_MAX_CONNECTION];
    int action_timer[EVT_ACTIONS]; // 0 off, -1 held, n > 0 seconds left
};

int EVTMAN_InitEvent(void);
int EVTMAN_LocalEvent(int kind, int number, int value);
int EVTMAN_RemoteEvent(int system_id, int kind, int index, int value);
int EVTMAN_Tick(void);
int EVTMAN_UpdateEventSetup(void);
int EVTMAN_UpdateVideoSetup(void);
int EVTMAN_UpdateDisplaySetup(void);
int EVTMAN_StateUpdate(void);
int EVTMAN_PutData(void);
int EVTMAN_SendAll(void);
int EVTMAN_SendAllRTSP(void);
int EVTMAN_NewConnect(int kind, int system_id);
int EVTMAN_NewSystemID(int system_id);
int EVTMAN_Disconnect(int system_id);
int EVTMAN_GetRemoteEvent(int system_id, int kind, int index);
int EVTMAN_GetEventFromLocal(const void *connection, int kind, int index);
int EVTMAN_GetEventFromRemote(int system_id, int kind, int index);
int EVT_GetAlarm(int action);
// Event pictures: e-mail pictures (EVT_EMAILVATTACH 5) go into e-mails with the
// JPEG attached (EventRecEmailSendWithJPEG), upload pictures (EVT_GDUPLOADVIDEO
// 4) into the last-frame store of channel 0, from which the web server's
// picture callback hands them out. They are taken by a worker thread of the
// primary stream; each comes back from the video interface with an index that
// names its purpose and event code.
constexpr int EVT_PICTURE_MAIL = 0;
constexpr int EVT_PICTURE_UPLOAD = 1;
constexpr int EVT_PICTURE_CODES = 1000;      // event codes 0-999
constexpr int EVT_PICTURE_INDEX = -1000000;  // below every other requester's index
int EVT_PictureIndex(int purpose, int code);
// The video interface's callback for those indexes (registered by EVTMAN_InitEvent).
int EVTMAN_PictureDelivered(int index, const char *jpeg, int size);
int EVTMAN_LastFrameInit(void);
int EVTMAN_LastFrameUpdate(int channel, const unsigned char *data, int length);
// A newly malloc'd copy in *out (the caller frees it) when the channel holds a
// frame whose sequence differs from *sequence; returns its size, else -1.
int EVTMAN_LastFrameGet(int channel, unsigned char **out, int *sequence);
int VIOSendThermalEvent(int state);
int init_event_callback(void);
