// What start-up and the control threads call in the other modules of the
// system core and the media pipeline.
#pragma once
#include "config_model.h"
#include "etc/qx_etc.h"
#include "net/QX_NET_Export.h"
#include "ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "qx_log.h"
#include "services/neighbour_services.h"

#include <cstdint>

// Users, events, the media pipeline, stream flow control, the encoder
// configuration, stream control and the control interface.
#include "AVman.h"
#include "QX_FLO_Export.h"
#include "QX_VIO_Export.h"
#include "ctrl_if.h"
#include "evtman.h"
#include "rtspman.h"
#include "userman.h"

// Settings applier (Camera_ModeChange, ReadModelName)
#include "modifysetup.h"

// IPv4 set-up with the stored network settings, as start-up does it.
int SYS_SetIPAddressFromSettings();
