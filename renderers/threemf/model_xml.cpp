// 3MF model XML: object scan, build pass, fallback and instancing.
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "core/util/stdio.hpp"
#include "renderers/threemf/threemf_xml.hpp"

namespace render {

int32_t g_use_sampling = 1;
int32_t g_max_tris_budget = 500000;
int64_t g_max_instanced_tris = kModelMaxTriangles;

namespace {

struct Span {
  const char* data;  // NUL at data[size]
  std::size_t size;
};

// Offset of `needle` in [from, to), or npos. Tags start with "<", which is common
// but far from every byte, so memchr on it beats a general substring search.
std::size_t find(const Span& in, std::size_t from, std::size_t to, std::string_view needle) {
  if (from >= to || to - from < needle.size()) return std::string_view::npos;
  const char* p = in.data + from;
  const char* last = in.data + to - needle.size();
  while (p <= last) {
    const void* hit = std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1);
    if (!hit) return std::string_view::npos;
    p = static_cast<const char*>(hit);
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0)
      return static_cast<std::size_t>(p - in.data);
    ++p;
  }
  return std::string_view::npos;
}

struct Ctx {
  std::vector<Object3mf>* objects;
  Model* model;
  int64_t work = 0;
  bool too_large = false;
  std::set<std::string> warned;
  // Per (object, depth): the triangles a full instantiation would push (saturated
  // just above the ceiling; -1 = not yet known), and whether an instance that pushes
  // nothing has been walked once already.
  std::vector<int64_t> totals;
  std::vector<char> walked_empty;
};

std::size_t slot(std::size_t object, int depth) { return object * (kMax3mfDepth + 1) + static_cast<std::size_t>(depth); }

int64_t valid_triangles(const Object3mf& o) {
  if (!o.has_mesh) return 0;
  const uint32_t nv = static_cast<uint32_t>(o.vertex_count());
  int64_t n = 0;
  for (std::size_t i = 0; i + 2 < o.triangles.size(); i += 3)
    n += o.triangles[i] < nv && o.triangles[i + 1] < nv && o.triangles[i + 2] < nv;
  return n;
}

// What instantiate_object would push for object k at `depth` without sampling.
int64_t full_total(Ctx& ctx, std::size_t k, int depth) {
  int64_t& memo = ctx.totals[slot(k, depth)];
  if (memo >= 0) return memo;
  const Object3mf& o = (*ctx.objects)[k];
  const int64_t ceiling = g_max_instanced_tris + 1;
  int64_t sum = valid_triangles(o);
  for (const Component3mf& c : o.components) {
    if (c.resolved < 0 || depth + 1 > kMax3mfDepth || (*ctx.objects)[static_cast<std::size_t>(c.resolved)].is_non_model)
      continue;
    sum += full_total(ctx, static_cast<std::size_t>(c.resolved), depth + 1);
    if (sum > ceiling) sum = ceiling;
  }
  if (sum > ceiling) sum = ceiling;
  return memo = sum;
}

// Each distinct warning once: a nesting of 32 components ten deep would otherwise
// repeat the same line billions of times.
void warn(Ctx& ctx, const char* text) {
  if (!ctx.warned.insert(text).second) return;
  try {
    core::write_stderr(text);
  } catch (const std::exception&) {
    // A closed stderr must not end the parse.
  }
}

bool charge(Ctx& ctx) {
  if (++ctx.work > g_max_instanced_tris) ctx.too_large = true;
  return !ctx.too_large;
}

bool budget_reached(const Model* model) {
  return g_use_sampling == 1 && model->count >= g_max_tris_budget;
}

int instantiate_object(Ctx& ctx, const Object3mf& o, const Mat3mf& m, int depth) {
  std::vector<Object3mf>& objects = *ctx.objects;
  Model* model = ctx.model;
  int pushed = 0;
  const int64_t t_count = o.triangle_count();
  int64_t stride = 1;
  if (g_use_sampling == 1 && t_count > 0) {
    int64_t f = static_cast<int64_t>(g_max_tris_budget) - model->count;
    if (f < 1000) f = 1000;
    if (t_count > f) stride = (t_count + f - 1) / f;
  }
  if (o.has_mesh) {
    const uint32_t nv = static_cast<uint32_t>(o.vertex_count());
    const float* v = o.vertices.data();
    const uint32_t* idx = o.triangles.data();
    for (int64_t e = 0; e < t_count; e += stride) {
      if (budget_reached(model)) break;
      if (!charge(ctx)) return pushed;
      const uint32_t a = idx[3 * e], b = idx[3 * e + 1], c = idx[3 * e + 2];
      if (a >= nv || b >= nv || c >= nv) continue;
      Triangle t{};
      mat3mf_apply(m, v + 3 * static_cast<std::size_t>(a), t.p0);
      mat3mf_apply(m, v + 3 * static_cast<std::size_t>(b), t.p1);
      mat3mf_apply(m, v + 3 * static_cast<std::size_t>(c), t.p2);
      face_normal(t);
      if (!model_push(*model, t)) {
        ctx.too_large = true;
        return pushed;
      }
      ++pushed;
    }
  }
  for (const Component3mf& comp : o.components) {
    // Without this check a budget reached deep inside a nesting would still visit
    // every remaining instance, each pushing nothing.
    if (budget_reached(model)) break;
    if (!charge(ctx)) return pushed;
    if (comp.resolved < 0) {
      char line[96];
      std::snprintf(line, sizeof line, "WARNING: 3MF component references unknown object %d\n",
                    comp.objectid);
      warn(ctx, line);
      continue;
    }
    const Object3mf& child = objects[static_cast<std::size_t>(comp.resolved)];
    const Mat3mf combined = comp.has_transform == 1 ? mat3mf_combine(comp.transform, m) : m;
    if (depth + 1 > kMax3mfDepth) {
      warn(ctx, "WARNING: 3MF component depth limit reached (cycle?)\n");
      continue;
    }
    if (child.is_non_model) continue;
    // An instance that can push nothing only repeats warnings already printed once.
    const std::size_t k = static_cast<std::size_t>(comp.resolved);
    if (full_total(ctx, k, depth + 1) == 0) {
      char& walked = ctx.walked_empty[slot(k, depth + 1)];
      if (walked) continue;
      walked = 1;
    }
    pushed += instantiate_object(ctx, child, combined, depth + 1);
    if (ctx.too_large) return pushed;
  }
  return pushed;
}

std::string object_name(const char* value, int32_t id) {
  std::string name;
  if (value) {
    const char* p = value;
    while (*p && *p != '"' && *p != '\'' && *p != '>' && name.size() < kMax3mfName) name.push_back(*p++);
  }
  if (name.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Objekt %d", id);
    name = buf;
  }
  return name;
}

bool is_object_close(const Span& in, std::size_t at) {
  return in.size - at >= 9 && std::memcmp(in.data + at, "</object>", 9) == 0;
}

// Reads the element that starts at `start` into `o`, up to the first "</object>",
// whose offset goes to *close (npos when there is none: the object is then not
// retained and the scan is over). True when the object is retained.
//
// The closing tag is found during the walk over the element's tags rather than by a
// search ahead: the walk visits every "<" of the element anyway. A tag counts only
// when the closing tag does not begin right after its name (the element must hold
// 8, 10 or 11 bytes from a vertex, triangle or component tag on).
bool read_object(const Span& in, std::size_t start, std::size_t* close, Object3mf& o) {
  XmlAttrs attrs;
  scan_tag_attrs(in.data + start + 7, in.data + in.size, &attrs);
  o.id = attrs.id ? leading_int32(attrs.id) : 0;
  o.name = object_name(attrs.name, o.id);
  if (attrs.type && std::strncmp(attrs.type, "model", 5) != 0) o.is_non_model = 1;

  *close = std::string_view::npos;
  std::size_t i = start + 1;
  for (;;) {
    const void* lt = i < in.size ? std::memchr(in.data + i, '<', in.size - i) : nullptr;
    if (!lt) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(lt) - in.data);
    const char* t = in.data + i;
    if (t[1] == '/' && is_object_close(in, i)) {
      *close = i;
      break;
    }
    const std::size_t left = in.size - i;
    std::size_t prefix = 0;
    int kind = 0;
    if (left >= 7 && std::memcmp(t, "<vertex", 7) == 0 && !is_object_close(in, i + 7)) {
      kind = 1, prefix = 7;
    } else if (left >= 9 && std::memcmp(t, "<triangle", 9) == 0 && !is_object_close(in, i + 9)) {
      kind = 2, prefix = 9;
    } else if (left >= 10 && std::memcmp(t, "<component", 10) == 0 && !is_object_close(in, i + 10)) {
      kind = 3, prefix = 10;
    }
    if (kind == 0) {
      ++i;
      continue;
    }
    XmlAttrs a;
    const std::size_t end =
        static_cast<std::size_t>(scan_tag_attrs(t + prefix, in.data + in.size, &a) - in.data);
    if (kind == 1) {
      if (a.x && a.y && a.z) {
        if (o.vertices.empty()) o.vertices.reserve(3072);
        o.vertices.push_back(fast_float(a.x));
        o.vertices.push_back(fast_float(a.y));
        o.vertices.push_back(fast_float(a.z));
      }
    } else if (kind == 2) {
      if (a.v1 && a.v2 && a.v3) {
        if (o.triangles.empty()) o.triangles.reserve(3072);
        o.triangles.push_back(leading_uint32(a.v1));
        o.triangles.push_back(leading_uint32(a.v2));
        o.triangles.push_back(leading_uint32(a.v3));
      }
    } else {
      if (!o.has_components) {
        o.has_components = 1;
        o.components.clear();
      }
      if (a.objectid && o.components.size() < static_cast<std::size_t>(kMax3mfComponents)) {
        Component3mf c;
        c.objectid = leading_int32(a.objectid);
        if (a.transform) c.has_transform = mat3mf_parse(a.transform, &c.transform);
        o.components.push_back(c);
      }
    }
    i = end;
  }
  if (!o.vertices.empty() && !o.triangles.empty()) {
    o.has_mesh = 1;
    return true;
  }
  o.vertices = {};
  o.triangles = {};
  return o.has_components != 0;
}

void scan_objects(const Span& in, std::vector<Object3mf>& objects) {
  std::size_t pos = 0;
  while (objects.size() < static_cast<std::size_t>(kMax3mfObjects)) {
    std::size_t start = pos;
    for (;;) {
      start = find(in, start, in.size, "<object");
      if (start == std::string_view::npos) return;
      if (in.size - start > 8 && (in.data[start + 7] == ' ' || in.data[start + 7] == '>')) break;
      if (in.size - start <= 8) return;
      ++start;
    }
    Object3mf o;
    std::size_t close = 0;
    const bool retained = read_object(in, start, &close, o);
    if (close == std::string_view::npos) return;
    if (retained) {
      if (o.id == 0) o.id = static_cast<int32_t>(objects.size()) + 1;
      objects.push_back(std::move(o));
    }
    pos = close + 9;
  }
}

void resolve_components(std::vector<Object3mf>& objects) {
  for (Object3mf& o : objects) {
    for (Component3mf& c : o.components) {
      c.resolved = -1;
      for (std::size_t k = 0; k < objects.size(); ++k) {
        if (objects[k].id == c.objectid) {
          c.resolved = static_cast<int>(k);
          break;
        }
      }
    }
  }
}

// Parse mode takes every triangle, so its size is known before any is pushed: a
// nesting that would exceed the ceiling is refused at once instead of after
// gigabytes of copies. The same holds for a render budget above the ceiling.
int instantiate_top(Ctx& ctx, const Object3mf& o, const Mat3mf& m) {
  const std::size_t k = static_cast<std::size_t>(&o - ctx.objects->data());
  int64_t want = ctx.model->count + full_total(ctx, k, 0);
  // A budget above the ceiling samples nothing away either.
  const bool takes_all = g_use_sampling != 1 || g_max_tris_budget > g_max_instanced_tris;
  if (takes_all && want > g_max_instanced_tris) {
    ctx.too_large = true;
    return 0;
  }
  if (g_use_sampling == 1 && want > g_max_tris_budget) want = g_max_tris_budget;
  // One allocation instead of a series of doublings; growth still works if it fails.
  if (want <= kModelMaxTriangles) (void)model_reserve(*ctx.model, static_cast<int32_t>(want));
  return instantiate_object(ctx, o, m, 0);
}

void add_summary(Ctx& ctx, std::vector<ObjectSummary>& out, const Object3mf& o, int32_t first, int pushed) {
  ObjectSummary s;
  s.name = o.name;
  s.first_triangle = first;
  s.triangle_count = ctx.model->count - first;
  s.vertex_count = 3 * pushed;
  out.push_back(std::move(s));
}

// The build section's items; false when there is no complete build section.
void build_pass(const Span& in, Ctx& ctx, std::vector<ObjectSummary>& out) {
  std::size_t b = 0;
  for (;;) {
    b = find(in, b, in.size, "<build");
    if (b == std::string_view::npos) return;
    const char after = in.data[b + 6];
    if (after == '>' || after == ' ') break;
    ++b;
  }
  const std::size_t bclose = find(in, b + 6, in.size, "</build>");
  if (bclose == std::string_view::npos) return;
  std::vector<Object3mf>& objects = *ctx.objects;
  std::size_t i = b;
  for (;;) {
    i = find(in, i, bclose, "<item");
    if (i == std::string_view::npos) return;
    XmlAttrs a;
    i = static_cast<std::size_t>(scan_tag_attrs(in.data + i + 5, in.data + in.size, &a) - in.data);
    if (a.objectid) {
      const int32_t want = leading_int32(a.objectid);
      const Object3mf* found = nullptr;
      for (const Object3mf& o : objects) {
        if (o.id == want) {
          found = &o;
          break;
        }
      }
      if (!found) {
        char line[96];
        std::snprintf(line, sizeof line, "WARNING: <build> item references unknown object %d\n", want);
        warn(ctx, line);
      } else {
        Mat3mf m;
        if (!a.transform || !mat3mf_parse(a.transform, &m)) m = mat3mf_identity();
        if (!found->is_non_model) {
          const int32_t first = ctx.model->count;
          const int t = instantiate_top(ctx, *found, m);
          if (ctx.too_large) return;
          if (t > 0) add_summary(ctx, out, *found, first, t);
        }
      }
    }
    if (budget_reached(ctx.model)) return;
  }
}

void fallback_pass(Ctx& ctx, std::vector<ObjectSummary>& out) {
  const Mat3mf identity = mat3mf_identity();
  for (const Object3mf& o : *ctx.objects) {
    if (!o.is_non_model) {
      const int32_t first = ctx.model->count;
      const int t = instantiate_top(ctx, o, identity);
      if (ctx.too_large) return;
      if (t > 0) add_summary(ctx, out, o, first, t);
    }
    if (budget_reached(ctx.model)) return;
  }
}

}  // namespace

int parse_3mf_xml_to_model(const char* xml, std::size_t length, Model* model,
                           std::vector<ObjectSummary>* summaries) {
  summaries->clear();
  if (!model_init(*model)) return kParse3mfTooLarge;
  try {
    const Span in{xml, length};
    std::vector<Object3mf> objects;
    objects.reserve(kMax3mfObjects);
    scan_objects(in, objects);
    if (objects.empty()) return kParse3mfNoMesh;
    resolve_components(objects);

    Ctx ctx;
    ctx.objects = &objects;
    ctx.model = model;
    ctx.totals.assign(objects.size() * (kMax3mfDepth + 1), -1);
    ctx.walked_empty.assign(objects.size() * (kMax3mfDepth + 1), 0);
    summaries->reserve(8);
    build_pass(in, ctx, *summaries);
    if (!ctx.too_large && summaries->empty()) fallback_pass(ctx, *summaries);
    if (ctx.too_large) {
      summaries->clear();
      return kParse3mfTooLarge;
    }
    int32_t vertices = 0;
    for (const ObjectSummary& s : *summaries) vertices += s.vertex_count;
    model->vertex_count = vertices;
    return static_cast<int>(summaries->size());
  } catch (const std::bad_alloc&) {
    summaries->clear();
    return kParse3mfTooLarge;
  }
}

}  // namespace render
