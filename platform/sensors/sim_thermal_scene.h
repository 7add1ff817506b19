// Simulated thermal scene: what the thermal cores of this machine "look at".
//
// The scene is a pure function of time: a room-temperature background with a
// gentle gradient, a warm body, a cold patch and a hot spot that moves on a
// slow Lissajous path. Every simulated core (the test back-end today, the
// Lepton, Tiny1-C and kmodule device stand-ins later) renders the same scene
// at its own size and frame rate, so that all of them agree on where the hot
// spot is at a given moment.
#pragma once
#include <cstddef>
#include <cstdint>

struct SIMTHERM_SCENE
{
    double background_c; // mean background temperature, Celsius
    double gradient_c;   // left-to-right background rise across the picture, Celsius
    double body_c;       // warm body (a standing person), Celsius
    double cold_c;       // cold patch (a window at night), Celsius
    double hot_peak_c;   // centre of the moving hot spot, Celsius
    double hot_radius;   // hot-spot radius as a fraction of the picture height
    double period_s;     // time the hot spot needs for one horizontal sweep
};

// The scene every core renders unless a test or tool changes it.
SIMTHERM_SCENE SIMTHERM_DefaultScene();
// Replaces / reads the shared scene (thread-safe copies).
void SIMTHERM_SetScene(const SIMTHERM_SCENE &scene);
SIMTHERM_SCENE SIMTHERM_GetScene();

// Seconds on the monotonic clock since the scene was first used; the scene
// time of a frame captured now.
double SIMTHERM_Now();

// Centre of the hot spot at time t for a picture of width x height (pixels).
void SIMTHERM_HotSpotCenter(double t, int width, int height, int *x, int *y);

// Temperature in Celsius of pixel (x, y) of a width x height picture at time t.
double SIMTHERM_CelsiusAt(double t, int width, int height, int x, int y);

// Whole frames, row by row (width x height values):
// - Celsius as float (what a core with an on-board thermometry library gives);
void SIMTHERM_RenderCelsius(double t, int width, int height, float *out);
// - kelvin x scale as unsigned 16-bit, saturated at 0 and 65535 (a linear
//   radiometric output with resolution 1/scale kelvin, e.g. 100 or 10).
void SIMTHERM_RenderKelvinScaled(double t, int width, int height, int scale, uint16_t *out);
