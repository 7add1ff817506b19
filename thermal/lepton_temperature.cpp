// Lepton radiometry (see lepton_temperature.h).
#include "lepton_temperature.h"

#include "initval.h"
#include "lepton_device.h"
#include "lepton_sdk.h"
#include "qx_log.h"
#include "thermal_api.h"

#include <atomic>
#include <cmath>
#include <new>

namespace
{
// The table is null until lepton_temp_memory_init allocates it, and lepton_temp_memory_release
// returns it to null. While it is null, lookups give 0.
int32_t *g_table = nullptr;
// B, F and O are kept here as truncated whole numbers. For example, a B of 1428500 thousandths is
// stored as 1428, so w_of works with coarser constants than the doubles used to build the table.
LEPTON_RBFO gRBFO_read{};

double w_of(double t)
{
    const LEPTON_RBFO k = gRBFO_read;
    return double(k.r) / (std::exp(double(k.b) / (t - double(k.f))) - 1.0) + double(k.o);
}
} // namespace

int lepton_temp_memory_init(int allocate)
{
    // A second call with allocate set reuses the existing table and only rebuilds its entries.
    if (allocate && !g_table)
    {
        g_table = new (std::nothrow) int32_t[LEPTON_TEMP_TABLE_SIZE];
        if (!g_table)
        {
            LOG_ERR("  Malloc failed....  ");
            return 255;
        }
    }
    if (!g_table)
        return 255;
    LEP_RAD_RBFO_T rbfo{};
    LEP_RESULT rc = LEP_GetRadRBFOExternal0(lepton_device_port_desc(), &rbfo);
    if (rc != LEP_OK)
    {
        // Without the constants no count means a temperature.
        LOG_ERR("LEP_GetRadRBFOExternal0 read ERROR = (%d)", rc);
        return 255;
    }
    LOG_INFO("rbfo = (%d %d %d %d) ", int(rbfo.RBFO_R), int(rbfo.RBFO_B), int(rbfo.RBFO_F), int(rbfo.RBFO_O));
    const double r = rbfo.RBFO_R, b = rbfo.RBFO_B / 1000.0, f = rbfo.RBFO_F / 1000.0, o = rbfo.RBFO_O / 1000.0;
    gRBFO_read = LEPTON_RBFO{int32_t(rbfo.RBFO_R), int32_t(b), int32_t(f), int32_t(o)};
    LOG_INFO("R B F O (%f, %f, %f, %f) ", r, b, f, o);
    for (int j = 0; j < LEPTON_TEMP_TABLE_SIZE; ++j)
    {
        // Entry j holds the temperature for signal j + 1, so signal 0 has no entry of its own.
        double s = j + 1;
        int32_t v = 0;
        // A signal at or below O gives 0, and so does any temperature that is non-finite or not
        // positive. Very large results are clamped to INT32_MAX.
        if (s - o > 0)
        {
            // This is the inverse of w_of: T = B / ln(R / (S - O) + 1) + F, scaled by 100.
            double t = (b / std::log(r / (s - o) + 1.0) + f) * 100.0;
            if (std::isfinite(t) && t > 0)
                v = t >= 2147483647.0 ? 2147483647 : int32_t(t);
        }
        g_table[j] = v;
    }
    return 0;
}

void lepton_temp_memory_release()
{
    delete[] g_table;
    g_table = nullptr;
}

void calc_P1P2(double fpa)
{
    INIT_VAL &v = gInitVal;
    // A window transmission of 1 or more is replaced by 0.836.
    if (v.NET_THERMAL_TAUWIN >= 1.0)
        v.NET_THERMAL_TAUWIN = 0.836;
    // fpa is in kelvin x 100. At 30000 or below, including 0 when unread, the window is taken as
    // 300 K. Between 30000 and 55000 it is fpa / 100, so 31500 gives 315 K. At 55000 or above the
    // stored value is kept.
    if (fpa <= 30000.0)
        v.NET_THERMAL_TWIN = 300.0;
    else if (fpa < 55000.0)
        v.NET_THERMAL_TWIN = fpa / 100.0;
    const LEPTON_RBFO k = gRBFO_read;
    // The constants are copied into the settings only when R differs from what is stored there.
    if (v.NET_THERMAL_R != double(k.r))
    {
        v.NET_THERMAL_R = k.r;
        v.NET_THERMAL_B = k.b;
        v.NET_THERMAL_F = k.f;
        v.NET_THERMAL_O = k.o;
    }
    const double e = v.NET_THERMAL_E, tw = v.NET_THERMAL_TAUWIN, ta = v.NET_THERMAL_TAUATM,
                 gw = v.NET_THERMAL_GAMMAWIN;
    const double wbkg = w_of(v.NET_THERMAL_TBKG), watm = w_of(v.NET_THERMAL_TATM), wrefl = w_of(v.NET_THERMAL_TREFL),
                 wwin = w_of(v.NET_THERMAL_TWIN);
    // The corrected signal is raw x P1 + P2. P2 removes the background, atmosphere, reflection and
    // window contributions, each scaled by its transmission or emissivity term.
    const double kk = tw * ta * e;
    double p1 = 1.0 / kk;
    double p2 = -((1.0 - e) / e) * wbkg - ((1.0 - ta) / (ta * e)) * watm - (gw / kk) * wrefl -
                ((1.0 - tw - gw) / kk) * wwin;
    if (!std::isfinite(p1) || !std::isfinite(p2))
    {
        // An emissivity or transmission of 0 leaves nothing to compensate
        // with: the counts are read as they come.
        static std::atomic<bool> told{false};
        // The exchange makes this warning appear once per process, not once per frame.
        if (!told.exchange(true))
            LOG_WARN("emissivity %g, window %g, atmosphere %g: no compensation", e, tw, ta);
        p1 = 1.0;
        p2 = 0.0;
    }
    v.NET_THERMAL_P1 = p1;
    v.NET_THERMAL_P2 = p2;
}

int lepton_temp_get_kelvin100(unsigned raw)
{
    // With TLinear on, the raw value is already kelvin x 100.
    if (thermal_get_initial_param_integer(THERMAL_PARAM_TLINEAR_ENABLE))
        return int(raw);
    if (!g_table)
        return 0;
    const double p1 = thermal_get_initial_param_double(THERMAL_PARAM_D_P1);
    const double p2 = thermal_get_initial_param_double(THERMAL_PARAM_D_P2);
    const double x = double(raw) * p1 + p2;
    // NaN reads entry 0; anything beyond the ends reads the end entry.
    int index = !(x > 0.0) ? 0 : x >= double(LEPTON_TEMP_TABLE_SIZE - 1) ? LEPTON_TEMP_TABLE_SIZE - 1 : int(x);
    return g_table[index];
}

uint16_t lepton_temp_get_temperature_from_table(unsigned raw)
{
    // Only the low 16 bits are kept, so any temperature above 65535 wraps around.
    return uint16_t(lepton_temp_get_kelvin100(raw) & 0xFFFF);
}

LEPTON_RBFO lepton_temp_get_rbfo()
{
    return gRBFO_read;
}

double lepton_temp_signal(double kelvin)
{
    return w_of(kelvin);
}
