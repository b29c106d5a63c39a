#pragma once

#include <filesystem>

#include "cvn/types/artifact.hpp"
#include "cvn/types/model_manifest.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// Where the model file of `manifest` lives: <data dir>/models/<profile id
// with ":" as "_">/<sanitized file name of its single artifact>. Fails only
// as check_artifact_rules does (not exactly one artifact, or no usable file
// name). Touches no file.
result<std::filesystem::path, artifact_error> artifact_local_path(const std::filesystem::path& data_dir,
                                                                  const model_manifest& manifest);

}  // namespace cvn::node
