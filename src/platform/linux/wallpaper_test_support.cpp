#include "src/platform/linux/wallpaper_test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "libs/base/process.h"

namespace libquorvane::platform::linux {

base::Result<std::unique_ptr<KeyfileBackground>> KeyfileBackground::start() {
  std::unique_ptr<KeyfileBackground> background(new KeyfileBackground());
  const std::filesystem::path schemas = background->home_.root() / "schemas";
  std::filesystem::create_directories(schemas);
  std::ofstream(schemas / "org.gnome.desktop.background.gschema.xml")
      << "<schemalist>\n"
         "  <schema id=\"org.gnome.desktop.background\" path=\"/org/gnome/desktop/background/\">\n"
         "    <key name=\"picture-uri\" type=\"s\"><default>'"
      << kDefaultPicture
      << "'</default></key>\n"
         "    <key name=\"picture-uri-dark\" type=\"s\"><default>'"
      << kDefaultDarkPicture
      << "'</default></key>\n"
         "  </schema>\n"
         "</schemalist>\n";
  auto compiled = base::run_process({"glib-compile-schemas", schemas.string()});
  if (!compiled) return std::unexpected(compiled.error());
  if (!compiled->success()) return base::make_error("glib-compile-schemas: " + compiled->err);
  background->env_ = std::make_unique<test_support::ScopedEnv>(std::map<std::string, std::string>{
      {"GSETTINGS_BACKEND", "keyfile"}, {"GSETTINGS_SCHEMA_DIR", schemas.string()}});
  return background;
}

std::string KeyfileBackground::keyfile() const {
  std::ifstream in(home_.config_dir() / "glib-2.0/settings/keyfile");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace libquorvane::platform::linux
