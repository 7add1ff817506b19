// Temperature-frame server on TCP 4000.
#pragma once

void *thermal_vms_server_threadFunc(void *arg);
