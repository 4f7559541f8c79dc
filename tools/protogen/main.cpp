// protogen: compiles one .proto file of ours into C++ records and constant tables for the
// protocol engine in libs/base/proto.
//
//   protogen --out DIR [--include-prefix P] [--descriptor-size N] [--descriptor-name NAME] FILE
//
// Writes DIR/<stem>.pb.h and DIR/<stem>.pb.cpp. Files are rewritten only when their content
// changes, so a rebuild after an unrelated edit recompiles nothing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tools/protogen/schema.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      if (read_all(path) == content) return;
    } catch (const std::exception&) {
    }
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir;
  std::string input;
  std::string descriptor_name;
  protogen::EmitOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--out") {
        out_dir = value();
      } else if (arg == "--include-prefix") {
        options.include_prefix = value();
      } else if (arg == "--descriptor-size") {
        options.descriptor_size = std::stoul(value());
      } else if (arg == "--descriptor-name") {
        descriptor_name = value();
      } else if (!arg.starts_with("--") && input.empty()) {
        input = arg;
      } else {
        std::cerr << "protogen: unknown argument " << arg << "\n";
        return 2;
      }
    } catch (const std::exception& e) {
      std::cerr << "protogen: " << e.what() << "\n";
      return 2;
    }
  }
  if (out_dir.empty() || input.empty()) {
    std::cerr << "usage: protogen --out DIR [--include-prefix P] [--descriptor-size N] FILE\n";
    return 2;
  }
  std::filesystem::path path(input);
  if (descriptor_name.empty()) descriptor_name = path.filename().string();
  std::string stem = path.stem().string();
  try {
    protogen::FileDef file = protogen::parse_proto(read_all(path), descriptor_name);
    protogen::GeneratedFiles files = protogen::emit_cpp(file, stem, options);
    size_t size = protogen::encode_descriptor(file).size();
    if (options.descriptor_size && size != *options.descriptor_size) {
      std::cerr << input << ": descriptor is " << size << " bytes, expected "
                << *options.descriptor_size << "\n";
      // The generated static_assert reports it again where the build stops.
    }
    std::filesystem::create_directories(out_dir);
    write_if_changed(std::filesystem::path(out_dir) / (stem + ".pb.h"), files.header);
    write_if_changed(std::filesystem::path(out_dir) / (stem + ".pb.cpp"), files.source);
  } catch (const std::exception& e) {
    std::cerr << input << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
