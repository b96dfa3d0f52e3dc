// The console texts of the adaptive operator and of the sampling report
// (standard error). Like operator/messages.h, fixed once released.
#pragma once

namespace harvo {
namespace msg {

// After the adaptive assembly: smallest, largest and median width, then the
// off-diagonal entries of Q per point.
constexpr char kAdaptiveSummaryFormat[] =
    "harvo: adaptive operator: widths from the 16th nearest point (down to the 6th where a part is "
    "thin), %.3g to %.3g (median %.3g); "
    "%.1f neighbours per point\n";
// Points whose width is 0 or unusable (17 or more copies in one place, fewer
// than 17 points) and the default width they got instead.
constexpr char kAdaptiveFallbackFormat[] =
    "harvo: adaptive operator: %zu points have no usable width of their own and use the default "
    "width %.3g\n";
// With the model's normals: the pairs left out because their normals face
// away from each other, then the smallest, largest and median second
// moment c_i that divides the weights.
constexpr char kAdaptiveNormalsFormat[] =
    "harvo: adaptive operator with the model's normals: %zu back-facing pairs left out; "
    "second moments %.3g to %.3g (median %.3g)\n";

// The default run on an uneven cloud: the share of the surface (by area)
// whose points have fewer than 5 other points within the kernel width h, h,
// and the area-weighted ratio of the 90th to the 10th percentile of the
// local spacing.
constexpr char kUnevenSamplingFormat[] =
    "harvo: uneven sampling: %.1f %% of the surface has fewer than 5 other points within the "
    "kernel width %.3g (spacing 90th/10th percentile by area: %.2f); the spectrum is biased there; "
    "consider --adaptive\n";

// The same when thin parts are seen too (sampling_report.h, T): the four
// figures above, then the share of the surface whose points have more than
// 20 % of their kernel weight on points more than 30 degrees off their
// tangent plane.
constexpr char kUnevenThinFormat[] =
    "harvo: uneven sampling: %.1f %% of the surface has fewer than 5 other points within the "
    "kernel width %.3g (spacing 90th/10th percentile by area: %.2f), and %.1f %% has more than "
    "20 %% of its kernel weight on points more than 30 degrees off its tangent plane (thin parts "
    "or close sheets); the spectrum is biased there; consider --adaptive\n";

// The default run on a cloud whose kernel reaches across thin parts (T
// alone): that share of the surface, and h.
constexpr char kThinPartsFormat[] =
    "harvo: uneven sampling: %.1f %% of the surface has more than 20 %% of its kernel weight on "
    "points more than 30 degrees off its tangent plane (thin parts or close sheets within the "
    "kernel width %.3g); the spectrum is biased there; consider --adaptive\n";

// The default run on a cloud with weakly coupled patches (sampling_report.h):
// the points in them, the patches (with the plural's ending), their share
// of the surface, h, the lowest coupling over area of a patch (the
// magnitude of the spurious eigenvalue it makes) and the scale of the
// shape's 10th eigenvalue (40 pi / sum B).
constexpr char kWeakPatchesFormat[] =
    "harvo: uneven sampling: %zu points in %zu patch%s (%.2f %% of the surface) with fewer than 5 "
    "other points within the kernel width %.3g are weakly coupled to the rest: they make a "
    "spurious eigenvalue of magnitude about %.3g, below the shape's 10th (about %.3g); "
    "consider --adaptive\n";

// The default run on a cloud with weakly coupled pieces (sampling_report.h):
// the points in them, the pieces (with the plural's ending), their share of
// the surface, h, the lowest coupling over area of a piece and the scale of
// the shape's 10th eigenvalue.
constexpr char kWeakPiecesFormat[] =
    "harvo: uneven sampling: %zu points in %zu part%s (%.2f %% of the surface) have no pair "
    "closer than the kernel width %.3g with the rest and are weakly coupled to it: they make a "
    "spurious eigenvalue of magnitude about %.3g, below the shape's 10th (about %.3g); "
    "consider --adaptive\n";

// The default run on an open surface whose rim holds much of it
// (sampling_report.h, P): that share of the surface and h.
constexpr char kOpenSurfaceFormat[] =
    "harvo: open surface: %.1f %% of the surface lies at the cloud's rim (its neighbours within "
    "the kernel width %.3g lie to one side), where these areas run high; the spectrum is biased "
    "there; --adaptive treats rims\n";

// A Q (not the default operator's) whose graph falls into more pieces than
// the points form (operator/graph_pieces.h): Q's pieces, the points' pieces,
// the default kernel's reach, the sizes of the smallest pieces of Q.
constexpr char kQPiecesFormat[] =
    "harvo: Q's graph falls into %zu pieces where the points form %zu (joined within the default "
    "kernel's reach %.3g); the smallest hold %s points; each piece adds an eigenvalue 0 to the "
    "spectrum\n";

}  // namespace msg
}  // namespace harvo
