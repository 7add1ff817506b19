// Entry points of the thermal, web, ONVIF and network-service subsystems that
// start-up, the settings applier and the control threads call.
#pragma once
#include <cstdint>

// Thermal imaging
int QX_THERMAL_Initialize();
int QX_THERMAL_InitVideo();
int QX_THERMAL_StartVideo();
int QX_THERMAL_StopVideo();
int QX_THERMAL_Apply_Changes(int what);
int QX_THERMAL_RegisterEventCallback(void (*callback)(int));

// Web server
int WEBMAN_Initialization();
int WEBMAN_Termination();
int appwebRestart();

// ONVIF
int QX_ONVIF_Init();
int main_to_onvif_tick(int unused);
int onvif_discovery_init();
int onvif_discovery_hello(int wait_count);
int onvif_discovery_bye(int wait_count);
int Put_Onvif_EventService(unsigned int kind, int index, int state);

// Network services
void IPDiscovery_Init();
void GeneralDiscovery_Run();
void GeneralDiscovery_Stop();
void NTPman_Init(const char *server);
void NTPman_Term(int unused);
int DDNSMAN_Init();
int init_firewall();
int checkNeedReinit();
int ddns_checkipdisable(uint8_t disable);
