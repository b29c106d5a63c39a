/*
 * Builds the on-disk path for a manifest's artifact: data_dir/models_folder, then the profile id
 * with ':' made '_' (for example "a:b" becomes "a_b"), then the sanitized file name approved by
 * check_artifact_rules.
 */
#include "cvn/node/artifact_local_path.hpp"

#include <algorithm>

#include "cvn/node/data_dir.hpp"

namespace cvn::node {

result<std::filesystem::path, artifact_error> artifact_local_path(const std::filesystem::path& data_dir,
                                                                  const model_manifest& manifest) {
  auto file_name = check_artifact_rules(manifest.artifact_hashes());
  if (!file_name) return unexpected(std::move(file_name).error());
  std::string folder = model_profile_id(manifest).text();
  std::replace(folder.begin(), folder.end(), ':', '_');
  return data_dir / models_folder / folder / sanitize_path_component(*file_name);
}

}  // namespace cvn::node
