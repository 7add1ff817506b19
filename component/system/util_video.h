// Checks of the stored video settings: the total pixel rate of the enabled
// streams (1 in the fast mode), the resolutions and frame rates limited to
// what the model allows, and the JPEG rate of motion pictures.
#pragma once

int check_fast_mode();
int CheckVideo();
int get_md_jpeg_fps();
