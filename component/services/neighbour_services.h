// Entry points that the thermal and ONVIF modules provide to start-up, the
// settings applier and the control threads. Those modules sit above this
// layer, so the declarations live here and their own headers include this
// one; the web server and the network services are declared in their modules'
// headers, included below for the same callers.
#pragma once
#include "ddns.h"              // DDNSMAN_Init, ddns_checkipdisable
#include "firewall.h"          // init_firewall
#include "general_discovery.h" // GeneralDiscovery_Run, GeneralDiscovery_Stop
#include "ipdiscovery.h"       // IPDiscovery_Init, checkNeedReinit
#include "sntp.h"              // NTPman_Init, NTPman_Term
#include "webman.h"            // WEBMAN_Initialization, WEBMAN_Termination, appwebRestart

#include <cstdint>

// Thermal imaging. The callback gets 1 when an over-temperature alarm starts and 0 when it ends.
typedef void (*THERMAL_EVENT_CALLBACK)(int active);
int QX_THERMAL_Initialize();
int QX_THERMAL_InitVideo();
int QX_THERMAL_StartVideo();
int QX_THERMAL_StopVideo();
int QX_THERMAL_Apply_Changes(int changed);
int QX_THERMAL_RegisterEventCallback(THERMAL_EVENT_CALLBACK fn);

// ONVIF
int QX_ONVIF_Init();
int main_to_onvif_tick(int unused);
int onvif_discovery_init();
int onvif_discovery_hello(int wait_steps);
int onvif_discovery_bye(int wait_steps);
int Put_Onvif_EventService(unsigned int kind, int index, int state);
