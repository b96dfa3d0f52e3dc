// The console texts of the io layer: the result writers' lines and the
// model normals' refusals. Fixed once released; operator/messages.h
// includes this header, so the program's texts are all reachable from there.
#pragma once

namespace harvo {
namespace msg {

// ---- save_IJS (standard error, through the caller's sink) ---------------------
// The three arrays differ in length (their three sizes, printed back to back).
constexpr char kSaveIJSSizeMismatchFormat[] = "save_IJS: size of parameters do not match: %zu%zu%zu\n";
constexpr char kSaveIJSValid[] = "save_IJS: parameters valid\n";
constexpr char kSaveIJSBegin[] = "save_IJS: begin iteration\n";
constexpr char kSaveIJSEnd[] = "save_IJS: end iteration\n";

// --normals: the model gives no normals (the model's path); no program
// name, no line end.
constexpr char kNoNormalsFormat[] =
    "the model file %s has no faces and no vertex normals; --normals needs one or the other";
// --normals: vertices without a normal (the model's path, their count, the
// vertex count, why).
constexpr char kMissingNormalsFormat[] =
    "the model file %s gives no normal to %zu of its %zu vertices (%s); --normals needs one at "
    "every vertex";
// A text model (M, OBJ, XYZ) whose last line, a vertex, has no line end
// (the model's path); no program name, no line end.
constexpr char kCutLastVertexFormat[] =
    "the model file %s ends inside its last line (no line end after it), so its last vertex may "
    "be cut";

}  // namespace msg
}  // namespace harvo
