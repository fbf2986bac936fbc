#pragma once
// Wavefront OBJ reader: vertex positions and faces only; texture coordinates,
// normals, groups, materials, lines and comments are ignored.
#include <cstdint>

#include "renderers/model.hpp"

namespace render {

// Most references one face may contribute; further ones on the line are dropped.
inline constexpr int kObjMaxFaceRefs = 64;

// Makes `model` fresh and reads the file into it: one triangle per fan step of each
// face whose three references name vertices already read, normals by the winding.
// vertex_count becomes the number of accepted vertex lines. Returns 0 on success
// (the caller checks count), -1 when the file cannot be opened or read, or when the
// vertices or triangles would grow past kModelMaxTriangles.
//
// A large regular file is read in parts on `workers` threads (0: by its size), each
// of about `part_bytes` bytes (0: by the size and the workers), with the same
// result; tests use small parts on small files.
int parse_obj(const char* path, Model& model, int workers = 0, int64_t part_bytes = 0);

}  // namespace render
