// The device's system clock. The application never sets the host's clock: the
// device clock is the host clock plus an offset that the application keeps.
// The device runs its system clock in local time (no TZ), so break the values
// down with gmtime_r.
#pragma once
#include <ctime>
#include <sys/time.h>

time_t CLK_Time(time_t *t = nullptr);
int CLK_GetTimeOfDay(struct timeval *tv);
// Sets the device clock; the host clock is untouched. Returns 0.
int CLK_SetTimeOfDay(const struct timeval *tv);
// Offset of the device clock over the host clock, in microseconds.
long long CLK_OffsetUs();
