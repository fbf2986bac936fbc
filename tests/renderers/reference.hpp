#pragma once
// Plain versions of the steps that quillmesh_render computes the fast way, written
// straight from the rules (linear cluster scan, one hull scan per cluster, a scan
// of each triangle's whole bounding rectangle, one pixel at a time, with the
// highlight always computed). The tests hold the fast steps
// against these on random and adversarial meshes.
#include <vector>

#include "renderers/orient.hpp"
#include "renderers/raster.hpp"

namespace reference {

std::vector<render::FaceCluster> build_face_clusters(const render::Model& m, float dist_tol);
float hull_maximum(const render::Model& m, const float n[3]);
// auto_orient_model from the plain steps (finishing, choice and rotation shared).
void auto_orient_model(render::Model& m);
void render_thumbnail(const render::Model& m, render::Framebuffer& fb);
// The shading formula as written, the highlight always computed.
void shade(const float n[3], const render::Lights& L, uint8_t* rg, uint8_t* b);

}  // namespace reference
