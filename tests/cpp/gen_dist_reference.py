#!/usr/bin/env python3
"""Reference values for tests/cpp/test_dist.cpp, computed with scipy and mpmath.

Run from the repository root to rewrite the generated block of test_dist.cpp:
    python3 tests/cpp/gen_dist_reference.py
With --check BINARY it instead feeds the cases to a driver that prints one value per
line (development aid) and reports the worst errors.
"""
import math
import re
import sys
from pathlib import Path

import mpmath as mp
import numpy as np
from scipy import special as sc
from scipy import stats

mp.mp.dps = 40
FAMILIES = {"normal": 0, "lognormal": 1, "gamma": 2, "poisson": 3, "negbinomial": 4}
REL = 1e-12


def case(op, expected, args, rel=REL, abs_=0.0, family=None):
    fam = FAMILIES[family] if family else 0
    args = list(args) + [0.0] * (3 - len(args))
    return (op, fam, *args, float(expected), rel, abs_)


def scipy_dist(family, a, b):
    if family == "normal":
        return stats.norm(loc=a, scale=b)
    if family == "lognormal":
        return stats.lognorm(s=b, scale=math.exp(a))
    if family == "gamma":
        return stats.gamma(a=b, scale=a / b)
    if family == "poisson":
        return stats.poisson(mu=a)
    return stats.nbinom(n=b, p=b / (a + b))


def mp_log_prob(family, a, b, x):
    a, b, x = mp.mpf(a), mp.mpf(b), mp.mpf(x)
    if family == "normal":
        return -mp.log(b) - mp.log(2 * mp.pi) / 2 - ((x - a) / b) ** 2 / 2
    if family == "lognormal":
        return -mp.log(x) - mp.log(b) - mp.log(2 * mp.pi) / 2 - ((mp.log(x) - a) / b) ** 2 / 2
    if family == "gamma":
        rate = b / a
        return b * mp.log(rate) + (b - 1) * mp.log(x) - rate * x - mp.loggamma(b)
    if family == "poisson":
        return (x * mp.log(a) if x else 0) - a - mp.loggamma(x + 1)
    return (mp.loggamma(b + x) - mp.loggamma(b) - mp.loggamma(x + 1) + b * mp.log(b / (a + b))
            + (x * mp.log(a / (a + b)) if x else 0))


def mp_cdf(family, a, b, x):
    a, b, x = mp.mpf(a), mp.mpf(b), mp.mpf(x)
    if family == "normal":
        return mp.ncdf((x - a) / b)
    if family == "lognormal":
        return mp.ncdf((mp.log(x) - a) / b)
    if family == "gamma":
        return mp.gammainc(b, 0, x * b / a, regularized=True)
    if family == "poisson":
        return mp.gammainc(mp.floor(x) + 1, a, mp.inf, regularized=True)
    return mp.betainc(b, mp.floor(x) + 1, 0, b / (a + b), regularized=True)


def count_upper(d, x=0.0):
    """An integer beyond which the survival function is below 1e-30."""
    upper = int(max(d.mean(), x)) + 10
    while d.logsf(upper) > -69:
        upper = upper * 2
    return upper


def count_cdf_terms(family, a, b, upto):
    d = scipy_dist(family, a, b)
    k = np.arange(0, upto + 1)
    return d.cdf(k)


def count_crps(family, a, b, x):
    """Integral of (F(y) - [y >= x])^2 over y, F a step function on the integers."""
    d = scipy_dist(family, a, b)
    upper = count_upper(d, x)
    lower = int(max(d.mean() - 10 * d.std(), 0))
    while lower > 0 and d.logcdf(lower) > -69:
        lower = max(lower - int(d.std()) - 1, 0)
    k = np.arange(lower, upper + 1)
    f = d.cdf(k)
    below = np.clip(x - k, 0.0, 1.0)  # share of [k, k + 1) below x
    terms = f * f * below + (1 - f) ** 2 * (1 - below)
    return math.fsum(terms) + max(lower - x, 0.0) + max(x - (upper + 1), 0.0)


def nb_fisher_size(mu, r):
    d = scipy_dist("negbinomial", mu, r)
    upper = count_upper(d)
    j = np.arange(0, upper + 1)
    sf = d.sf(j)
    x = math.fsum(sf / (r + j) ** 2) - mu / (r * (mu + r))
    return r * r * x


def crps_normal(mu, s, x):
    mu, s, x = mp.mpf(mu), mp.mpf(s), mp.mpf(x)
    z = (x - mu) / s
    return s * (z * (2 * mp.ncdf(z) - 1) + 2 * mp.npdf(z) - 1 / mp.sqrt(mp.pi))


def crps_lognormal(mu, s, x):
    mu, s, x = mp.mpf(mu), mp.mpf(s), mp.mpf(x)
    mean = mp.e ** (mu + s * s / 2)
    if x <= 0:
        return 2 * mean * mp.ncdf(-s / mp.sqrt(2)) - x
    z = (mp.log(x) - mu) / s
    return x * (2 * mp.ncdf(z) - 1) - 2 * mean * (mp.ncdf(z - s) + mp.ncdf(s / mp.sqrt(2)) - 1)


def crps_gamma(m, k, x):
    m, k, x = mp.mpf(m), mp.mpf(k), mp.mpf(x)
    beta = k / m
    e = mp.gamma(k + mp.mpf(0.5)) / (mp.gamma(k) * mp.sqrt(mp.pi)) / beta
    if x <= 0:
        return m - x - e
    y = x * beta
    return x * (2 * mp.gammainc(k, 0, y, regularized=True) - 1) - m * (
        2 * mp.gammainc(k + 1, 0, y, regularized=True) - 1) - e


def cases():
    out = []
    # ---- special functions
    for x in [1e-300, 1e-8, 0.1, 0.5, 0.9, 1.0, 1.5, 2.0, 2.5, 7.3, 9.999, 10.0, 10.5, 123.4, 1e6, 1e300]:
        out.append(case("LnGamma", mp.loggamma(x), [x], abs_=1e-14))
    for a, x in [(0.5, 0.01), (0.5, 1.4), (0.5, 1.6), (0.5, 30.0), (1.0, 1e-5), (1.0, 2.0), (3.0, 3.9),
                 (3.0, 4.1), (10.0, 10.9), (10.0, 11.1), (50.0, 30.0), (50.0, 80.0), (2.5, 200.0),
                 (1e4, 9900.0), (1e4, 1e4), (1e4, 10150.0), (1e5, 1e5 - 700.0), (1e6, 1e6 + 1500.0),
                 (2e4, 19000.0), (9999.0, 10100.0)]:
        p = mp.gammainc(a, 0, x, regularized=True)
        q = mp.gammainc(a, x, mp.inf, regularized=True)
        out.append(case("GammaP", p, [a, x], abs_=1e-300))
        out.append(case("GammaQ", q, [a, x], abs_=1e-300))
    for x in [-6.0, -1.2, -0.3, 1e-9, 0.2, 0.8660254, 0.9, 1.3, 3.0, 9.0, 26.0]:
        out.append(case("Erfc", mp.erfc(x), [x], abs_=1e-300))
    for x in [-40.0, -10.0, -1.8, -1.7, -0.5, 0.0, 0.7, 3.0, 9.0]:
        out.append(case("LnNormCdf", mp.log(mp.ncdf(x)), [x], abs_=1e-16))
    for p in [1e-300, 1e-10, 0.001, 0.02425, 0.3, 0.5, 0.7, 0.975, 0.99, 1 - 1e-12]:
        out.append(case("NormPpf", sc.ndtri(p), [p], abs_=1e-15))
    for t in [1e-3, 0.5, 1.0, 3.7, 9.99, 10.0, 55.0, 1e5]:
        out.append(case("Trigamma", mp.psi(1, t), [t]))
        out.append(case("DigammaMinusLn", mp.digamma(t) - mp.log(t), [t]))
    # ---- densities, distribution functions, quantiles
    params = {
        "normal": [(0.0, 1.0), (-3.5, 0.25), (1e3, 40.0)],
        "lognormal": [(0.0, 1.0), (1.2, 0.3), (-2.0, 2.5)],
        "gamma": [(1.0, 0.5), (3.0, 2.0), (10.0, 50.0), (0.2, 1e4 + 5)],
        "poisson": [(0.3, 0.0), (4.5, 0.0), (250.0, 0.0), (1e5, 0.0)],
        "negbinomial": [(2.0, 0.7), (10.0, 5.0), (300.0, 40.0), (10.0, 1e5), (1000.0, 0.5)],
    }
    for family, plist in params.items():
        for a, b in plist:
            d = scipy_dist(family, a, b)
            lo, hi = d.ppf(1e-6), d.ppf(1 - 1e-6)
            xs = sorted({float(v) for v in np.linspace(lo, hi, 5)})
            if family in ("poisson", "negbinomial"):
                xs = sorted({float(math.floor(v)) for v in xs} | {0.0})
            else:
                xs = [v for v in xs if family == "normal" or v > 0]
            for x in xs:
                # the count log masses cancel terms of size x ln a and ln Gamma(x + 1)
                scale = abs(x * math.log(a)) + a + math.lgamma(x + 1) if family in (
                    "poisson", "negbinomial") else 1.0
                out.append(case("LogProb", mp_log_prob(family, a, b, x), [a, b, x], rel=1e-12,
                                abs_=max(2e-15 * scale, 1e-13), family=family))
                rel = 1e-11 if b > 1e4 else 1e-12  # slow beta fraction near 1
                out.append(case("Cdf", mp_cdf(family, a, b, x), [a, b, x], rel=rel, abs_=1e-16,
                                family=family))
            for q in [1e-6, 0.05, 0.5, 0.9, 0.999]:
                expected = d.ppf(q)
                rel = 0.0 if family in ("poisson", "negbinomial") else 1e-11
                out.append(case("Quantile", expected, [a, b, q], rel=rel, family=family))
    # deep tails: relative accuracy where the values are tiny
    for family, a, b, x in [("normal", 0.0, 1.0, -30.0), ("normal", 0.0, 1.0, -8.0),
                            ("lognormal", 0.0, 1.0, 1e-10), ("gamma", 1.0, 3.0, 1e-5),
                            ("poisson", 40.0, 0.0, 2.0), ("negbinomial", 40.0, 20.0, 1.0)]:
        out.append(case("Cdf", mp_cdf(family, a, b, x), [a, b, x], family=family))
        out.append(case("LogProb", mp_log_prob(family, a, b, x), [a, b, x], family=family))
    for family, a, b, q in [("gamma", 1.0, 0.5, 1e-10), ("gamma", 1.0, 0.5, 0.999999),
                            ("gamma", 2.0, 50.0, 1e-10), ("gamma", 2.0, 50.0, 0.999999),
                            ("negbinomial", 1000.0, 0.5, 0.3), ("negbinomial", 1000.0, 0.5, 0.6)]:
        rel = 0.0 if family == "negbinomial" else 1e-11
        out.append(case("Quantile", scipy_dist(family, a, b).ppf(q), [a, b, q], rel=rel, family=family))
    # continuous extension of the Poisson log mass
    out.append(case("LogProb", 2.5 * math.log(3.0) - 3.0 - float(mp.loggamma(3.5)), [3.0, 0.0, 2.5],
                    family="poisson"))
    # ---- CRPS
    for mu, s, x in [(0.0, 1.0, 0.0), (0.0, 1.0, 2.5), (3.0, 0.5, -1.0), (0.0, 2.0, 40.0)]:
        out.append(case("Crps", crps_normal(mu, s, x), [mu, s, x], family="normal"))
    for mu, s, x in [(0.0, 1.0, 1.0), (0.0, 1.0, -1.0), (1.2, 0.3, 2.0), (-2.0, 2.5, 0.01), (0.5, 0.8, 50.0)]:
        out.append(case("Crps", crps_lognormal(mu, s, x), [mu, s, x], rel=1e-11, family="lognormal"))
    for m, k, x in [(1.0, 0.5, 0.3), (3.0, 2.0, 0.0), (3.0, 2.0, 7.5), (10.0, 50.0, 9.0), (2.0, 1e4, 2.01)]:
        out.append(case("Crps", crps_gamma(m, k, x), [m, k, x], rel=1e-11, family="gamma"))
    for lam, x in [(0.3, 0.0), (4.5, 3.0), (4.5, 3.4), (4.5, -2.0), (4.5, 30.5), (250.0, 240.0), (3000.0, 2950.2)]:
        out.append(case("Crps", count_crps("poisson", lam, 0, x), [lam, 0.0, x], rel=1e-10, family="poisson"))
    for mu, r, x in [(2.0, 0.7, 0.0), (2.0, 0.7, 5.5), (10.0, 5.0, 8.0), (300.0, 40.0, 290.0), (50.0, 0.05, 3.0)]:
        out.append(case("Crps", count_crps("negbinomial", mu, r, x), [mu, r, x], rel=1e-10,
                        family="negbinomial"))
    # wide blocks: the block walk interpolates the distribution function inside each block
    for lam, x in [(1e8, 1e8 + 3000.0), (1e8, 5e7)]:
        out.append(case("Crps", count_crps("poisson", lam, 0, x), [lam, 0.0, x], rel=1e-7, family="poisson"))
    out.append(case("Crps", count_crps("negbinomial", 1e5, 3.0, 4e4), [1e5, 3.0, 4e4], rel=1e-7,
                    family="negbinomial"))
    # ---- Fisher information of the negative-binomial size
    for mu, r, rel in [(2.0, 0.7, 1e-11), (10.0, 5.0, 1e-11), (300.0, 40.0, 1e-11), (50.0, 0.05, 1e-11),
                       (0.01, 3.0, 1e-9)]:  # the last one cancels to 4e-6
        out.append(case("Fisher1", nb_fisher_size(mu, r), [math.log(mu), math.log(r)], rel=rel,
                        family="negbinomial"))
    for mu, r in [(1e5, 2.0), (1e5, 1e3)]:  # wide blocks
        out.append(case("Fisher1", nb_fisher_size(mu, r), [math.log(mu), math.log(r)], rel=1e-8,
                        family="negbinomial"))
    for mu, r, y in [(2.0, 0.7, 0.0), (2.0, 0.7, 9.0), (300.0, 40.0, 280.0), (5.0, 50.0, 4.0)]:
        mu_, r_, y_ = mp.mpf(mu), mp.mpf(r), mp.mpf(y)
        score = mp.digamma(r_ + y_) - mp.digamma(r_) + mp.log(r_ / (r_ + mu_)) + (mu_ - y_) / (r_ + mu_)
        out.append(case("NbSizeScore", score, [mu, r, y], rel=1e-11, abs_=1e-15))
    for k in [0.5, 3.0, 200.0]:
        out.append(case("Fisher1", k * k * (float(mp.psi(1, k)) - 1 / k), [0.0, math.log(k)], family="gamma"))
    return out


OPS = ["LnGamma", "GammaP", "GammaQ", "Erfc", "LnNormCdf", "NormPpf", "Trigamma", "DigammaMinusLn",
       "LogProb", "Cdf", "Quantile", "Crps", "Fisher1", "NbSizeScore"]


def cpp_double(v):
    if math.isinf(v):
        return "kInf" if v > 0 else "-kInf"
    return repr(float(v))


def render(rows):
    lines = []
    for op, fam, a, b, c, expected, rel, abs_ in rows:
        lines.append(f"    {{Op::k{op}, {fam}, {cpp_double(a)}, {cpp_double(b)}, {cpp_double(c)}, "
                     f"{cpp_double(expected)}, {rel!r}, {abs_!r}}},")
    return "\n".join(lines)


def main():
    rows = cases()
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        import subprocess
        text = "\n".join(f"{OPS.index(r[0])} {r[1]} {r[2]!r} {r[3]!r} {r[4]!r}" for r in rows)
        got = subprocess.run([sys.argv[2]], input=text, capture_output=True, text=True).stdout.split()
        for r, g in zip(rows, got):
            g = float(g)
            e = r[5]
            err = abs(g - e)
            tol = max(r[6] * abs(e), r[7])
            bad = not (g == e or err <= tol)
            if bad or "-v" in sys.argv:
                print("BAD " if bad else "ok  ", r[0], r[1:5], "got", repr(g), "want", repr(e),
                      "rel", err / abs(e) if e else err)
        return
    path = Path(__file__).with_name("test_dist.cpp")
    src = path.read_text()
    block = "// BEGIN GENERATED by gen_dist_reference.py\n" + render(rows) + \
        "\n    // END GENERATED\n"
    src = re.sub(r"// BEGIN GENERATED by gen_dist_reference\.py\n.*?// END GENERATED\n", lambda _: block,
                 src, flags=re.S)
    path.write_text(src)
    print(f"wrote {len(rows)} cases to {path}")


if __name__ == "__main__":
    main()
