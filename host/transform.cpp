/* Discrete Fourier transform through FFTW (any length). */
#include <fftw3.h>

#include <mutex>

#include "host/host.h"

namespace {
std::mutex planMutex; /* FFTW planning is not thread safe */
}

// Forward, unnormalised, in-place DFT of n complex values held in re and im, overwriting both; -1
// on bad arguments or a failed allocation or plan. A new plan is made and destroyed on every call.
extern "C" int transform(double *re, double *im, int n)
{
    if (!re || !im || n < 1)
        return -1;
    fftw_complex *buf = (fftw_complex *)fftw_malloc(sizeof(fftw_complex) * (size_t)n);
    if (!buf)
        return -1;
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> lock(planMutex);
        plan = fftw_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    }
    if (!plan) {
        fftw_free(buf);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        buf[i][0] = re[i];
        buf[i][1] = im[i];
    }
    // Execution runs outside the lock; only planning and plan destruction are serialised.
    fftw_execute(plan);
    for (int i = 0; i < n; i++) {
        re[i] = buf[i][0];
        im[i] = buf[i][1];
    }
    {
        std::lock_guard<std::mutex> lock(planMutex);
        fftw_destroy_plan(plan);
    }
    fftw_free(buf);
    return 0;
}
