// What start-up and the control threads call in the other modules of the
// system core and the media pipeline.
#pragma once
#include "config_model.h"
#include "etc/qx_etc.h"
#include "net/qx_net.h"
#include "ini_file.h"
#include "initval.h"
#include "model_table.h"
#include "qx_log.h"
#include "services/neighbour_services.h"

#include <cstdint>

// Users and events
int USERMAN_Init();
int USERMAN_Tick();
int USERMAN_DeleteAll();
int EVTMAN_InitEvent();
int EVTMAN_LastFrameInit();
int EVTMAN_Tick();
int EVTMAN_LocalEvent(int kind, int number, int value);
int init_event_callback();

// Media pipeline and stream control
int QX_VIO_Initialization();
int QX_VIO_EncGetData(int channel, char **data, int *not_key, uint32_t *ts90k);
int QX_VIO_Tick();
int QX_VIO_Set_Audio_Loopback(int on);
// Stream flow control: HTTP streaming clients register, subscribe and leave.
// Start-up does not initialise the module, so these answer -1, 2 and 2.
int QX_FLO_AddClient(int network_id);
int QX_FLO_SetClient(int client, int media_type, int channel, int subscribe);
int QX_FLO_DelClient(int client);
int AVMAN_Set();
int AVMAN_Start();
int AVMAN_EncBurnInMenuUpdate();
int AVMAN_EncBurnInTimeStampUpdate();
int RTSPMAN_Init();
int RTSPMAN_Send(int stream, int media, const void *data, int size, uint32_t ts90k, int bitrate, int key);
int init_ctrl_if();

// Settings applier (Camera_ModeChange, ReadModelName)
#include "modifysetup.h"

// IPv4 set-up with the stored network settings, as start-up does it.
int SYS_SetIPAddressFromSettings();
