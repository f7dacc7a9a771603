#include <cmath>

#include "minimizer.h"
#include "tarvikutil.h"

namespace coefsolve {

void frprmn(float* p, int n, double ftol_in, int ITMAX, int* iter, float* fret, const objective& obj)
{
    const float ftol = static_cast<float>(ftol_in);
    // Released in the order xi, h, g on every way out, a failed later vector included.
    unit_vector g(n);
    unit_vector h(n);
    unit_vector xi(n);

    obj.gradient(obj.context, p, xi.get());
    for (int j = 1; j <= n; j++) {
        g[j] = -xi[j];
        h[j] = g[j];
        xi[j] = g[j];
    }
    for (int its = 1; its <= ITMAX; its++) {
        *iter = its;
        const float f0 = obj.setup(obj.context, p, xi.get());
        linmin(p, xi.get(), n, fret, obj.f, obj.context);
        const float f1 = *fret;
        // The difference is a float; its doubling and the tolerance are double.
        const float diff = f1 - f0;
        if (2.0 * std::fabs(diff) <= ftol * (std::fabs(static_cast<double>(f1)) +
                                             std::fabs(static_cast<double>(f0)) + 1.0e-10))
            return;
        obj.gradient(obj.context, p, xi.get());
        float gg = 0.0f;
        float dgg = 0.0f;
        for (int j = 1; j <= n; j++) {
            gg += g[j] * g[j];
            dgg += (xi[j] + g[j]) * xi[j];
        }
        if (gg == 0.0f)
            return;
        const float gam = dgg / gg;
        for (int j = 1; j <= n; j++) {
            g[j] = -xi[j];
            h[j] = g[j] + gam * h[j];
            xi[j] = h[j];
        }
    }
}

} // namespace coefsolve
