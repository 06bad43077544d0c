/*
 * Docstrings for the query and query_radius methods, which both tree classes put in their method
 * tables.
 */
#pragma once
// The docstrings of the methods both classes share.

namespace quorbelin::py {

// The signature line and the "--" separator become the method's text signature. QUERY_DOC has no
// prose after it.
inline constexpr char QUERY_DOC[] = "query($self, x, k=1, r=None, eps=0.0, workers=1)\n--\n\n";

inline constexpr char QUERY_RADIUS_DOC[] =
    "query_radius($self, x, r, sorted=True, eps=0.0, workers=1)\n--\n\n"
    "`r` is the SQUARED radius for `l2`/`l2_simple` (unsquared for `l1`),\n"
    "strict `<` -- same convention as `query`'s `r=`. Returns two lists\n"
    "(length `m`, or `1` for a `(d,)` query) of ragged 1-D arrays:\n"
    "`(idxs, dists)`. `sorted=False` returns traversal order.";

}  // namespace quorbelin::py
