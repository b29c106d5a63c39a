/*
 * Checks the text display_text gives for each kind of model catalog failure. Each case fills only
 * the field its kind reads. The aggregate's fields are, in order, the kind, a hub error, a catalog
 * error and a string that holds a profile id or display name.
 */
#include "cvn/desktop/models/model_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::desktop {
namespace {

// Hosting prefixes these with "catalog: "; the model commands show them as
// they are.
TEST(ModelCatalog, EachLookupFailureShowsItsText) {
  struct text_case {
    const char* name;
    model_catalog_error error;
    std::string want;
  };
  // An entry-level catalog error is shown as "catalog entry <id>: <message>".
  tracker_api::catalog_error bad_entry;
  bad_entry.which = tracker_api::catalog_error::kind::entry;
  bad_entry.id = "cvn1:ab";
  bad_entry.message = "manifest missing";
  // no_client shows the hub error's own text unchanged. not_in_catalog puts the string into the
  // sentence as a profile id, and cloud_profile puts it in as the display name.
  const std::vector<text_case> cases{
      {"no_client",
       {model_catalog_errc::no_client,
        {hub_errc::client_refused,
         "tracker URL must use https (plain http only on this machine)",
         {}},
        {},
        {}},
       "tracker URL must use https (plain http only on this machine)"},
      {"no_catalog",
       {model_catalog_errc::no_catalog, {}, bad_entry, {}},
       "catalog entry cvn1:ab: manifest missing"},
      {"empty", {model_catalog_errc::empty, {}, {}, {}}, "catalog has no active profile"},
      {"not_in_catalog",
       {model_catalog_errc::not_in_catalog, {}, {}, "cvn1:nope"},
       "profile cvn1:nope is not in the active catalog"},
      {"cloud_profile",
       {model_catalog_errc::cloud_profile, {}, {}, "Cloud Chat"},
       "Cloud Chat is a cloud model \u2014 it has no local download; join it from the model picker "
       "(it serves "
       "through your cloud API key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.want);
  }
}

}  // namespace
}  // namespace cvn::desktop
