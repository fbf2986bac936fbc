#pragma once
// quillmesh_render: everything the thumbnail programs share.
#include "renderers/analysis.hpp"
#include "renderers/model.hpp"
#include "renderers/orient.hpp"
#include "renderers/pipeline.hpp"
#include "renderers/png.hpp"
#include "renderers/raster.hpp"
#include "renderers/stl.hpp"
#include "renderers/thumbstl.hpp"
