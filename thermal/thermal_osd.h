// On-screen display of the thermal pictures: glyphs, logo and icons, and the
// two colour-bar pictures.
#pragma once

int thermal_osd_init();
int HI3516AV300_Thermal_Init(int width, int height);
