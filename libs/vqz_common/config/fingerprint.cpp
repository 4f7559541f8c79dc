#include "libs/vqz_common/config/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "libs/base/atomic_file.h"
#include "libs/base/build_info.h"
#include "libs/base/hex_text.h"
#include "libs/vqz_common/config/device_id.h"

namespace vqz_common::config {
namespace {

// The key is a setting of the build (PELVANTOR_FINGERPRINT_KEY); a deployment may set its own.
static_assert(sizeof(base::kFingerprintKey) - 1 == 16, "the fingerprint key has 16 bytes");

std::once_flag g_once;
MachineInfo g_info;
std::mutex g_cache_mutex;
std::optional<std::map<std::string, std::vector<uint8_t>>> g_cache;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The value of a "key : value" line of /proc/cpuinfo.
std::string cpuinfo_value(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  auto rest = line.substr(colon + 1);
  return trim(rest.substr(0, rest.find(':')));
}

struct CpuSummary {
  size_t logical = 0;
  std::string brand;
};

CpuSummary read_cpus(std::string_view cpuinfo) {
  CpuSummary out;
  size_t pos = 0;
  while (pos <= cpuinfo.size()) {
    size_t nl = cpuinfo.find('\n', pos);
    std::string_view line = cpuinfo.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.starts_with("processor")) ++out.logical;
    if (out.brand.empty() && line.starts_with("model name")) out.brand = cpuinfo_value(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string mem_total_bytes() {
  auto meminfo = base::read_file("/proc/meminfo");
  if (!meminfo) return "0";
  auto pos = meminfo->find("MemTotal:");
  if (pos == std::string::npos) return "0";
  unsigned long long kb = 0;
  std::sscanf(meminfo->c_str() + pos + 9, "%llu", &kb);
  return std::to_string(kb * 1024);
}

std::string platform_mac() {
  auto mac = config::first_interface_mac();
  if (!mac) return {};
  return base::hex_groups(*mac, 2, ":", base::HexCase::kUpper);
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string speed_max_from(const std::string* max_freq_khz, const std::string& brand) {
  if (max_freq_khz) {
    std::string t = trim(*max_freq_khz);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!t.empty() && t.size() < 19 && std::all_of(t.begin(), t.end(), digit))
      return std::to_string(std::stoull(t) / 1000);
  }
  auto at = brand.rfind('@');
  if (at != std::string::npos) {
    std::string rest = trim(std::string_view(brand).substr(at + 1));
    // The number that starts "2.40GHz", read alike in every locale (sscanf's "%lf" takes the
    // locale's decimal point, and the windows' processes run in the user's).
    double ghz = 0;
    const auto read = std::from_chars(rest.data(), rest.data() + rest.size(), ghz);
    if (read.ec == std::errc() && ghz > 0 && ghz < 1000)
      return std::to_string(static_cast<uint64_t>(ghz * 1000 + 0.5));
  }
  return {};
}

const std::string* MachineInfo::field(std::string_view key) const {
  if (key == "eol") return &eol;
  if (key == "endianness") return &endianness;
  if (key == "brand") return &brand;
  if (key == "speed_max") return &speed_max;
  if (key == "cores") return &cores;
  if (key == "physical_cores") return &physical_cores;
  if (key == "mem_total") return &mem_total;
  if (key == "platform") return &platform;
  if (key == "arch") return &arch;
  if (key == "id") return &id;
  if (key == "addr") return &addr;
  return nullptr;
}

const std::vector<std::string>& canonical_keys() {
  static const std::vector<std::string> keys = {
      "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
      "mem_total", "platform",   "arch",  "id",        "addr"};
  return keys;
}

size_t count_physical_cores(std::string_view cpuinfo) {
  std::set<std::string> cores;
  std::string processor, core_id, physical_id;
  auto end_block = [&] {
    if (!core_id.empty() && !physical_id.empty())
      cores.insert(core_id + " " + physical_id);
    else if (!processor.empty())
      cores.insert(processor);
    processor.clear();
    core_id.clear();
    physical_id.clear();
  };
  size_t pos = 0;
  while (pos < cpuinfo.size()) {
    size_t nl = cpuinfo.find('\n', pos);
    std::string_view line = cpuinfo.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty())
      end_block();
    else if (line.starts_with("processor"))
      processor = cpuinfo_value(line);
    else if (line.starts_with("core id"))
      core_id = cpuinfo_value(line);
    else if (line.starts_with("physical id"))
      physical_id = cpuinfo_value(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  end_block();
  return cores.size();
}

std::string format_id_field(std::string_view id) {
  std::string out(id.substr(0, 16));
  out.resize(16, ' ');
  return out;
}

std::string format_addr_field(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out.push_back(c);
  if (out.size() < 16) out.resize(16, '0');
  return out;
}

base::Result<std::string> read_default_interface_mac_from(const std::string& route_file,
                                                          const std::string& sys_class_net) {
  auto route = base::read_file(route_file);
  if (!route) return base::make_error("Failed to read route file: " + route.error().message());
  std::string iface;
  size_t pos = 0;
  while (pos < route->size() && iface.empty()) {
    size_t nl = route->find('\n', pos);
    std::string line = route->substr(pos, nl == std::string::npos ? nl : nl - pos);
    char name[64] = {}, dest[64] = {};
    if (std::sscanf(line.c_str(), "%63s %63s", name, dest) == 2 && std::string(dest) == "00000000")
      iface = name;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (iface.empty()) return base::make_error("Could not find default network interface");
  // The name comes from a system file; a "/" in it must not walk out of the folder.
  auto path = std::filesystem::path(sys_class_net) / iface / "address";
  std::error_code ec;
  if (iface.find('/') != std::string::npos || iface == ".." || !std::filesystem::exists(path, ec))
    return base::make_error("MAC address file does not exist: " + path.string());
  auto text = base::read_file(path);
  if (!text) return base::make_error("Failed to read MAC address: " + text.error().message());
  std::string mac = trim(*text);
  bool ok = mac.size() == 17;
  for (size_t i = 0; ok && i < 17; ++i) ok = (i % 3 == 2) ? mac[i] == ':' : is_hex(mac[i]);
  if (!ok) return base::make_error("Invalid MAC address format: " + mac);
  return mac;
}

base::Result<std::string> read_default_interface_mac() {
  return read_default_interface_mac_from("/proc/net/route", "/sys/class/net");
}

const MachineInfo& collect_machine_info() {
  std::call_once(g_once, [] {
    MachineInfo info;
    auto cpuinfo = base::read_file("/proc/cpuinfo");
    CpuSummary cpus = cpuinfo ? read_cpus(*cpuinfo) : CpuSummary{};
    if (cpus.logical == 0) {
      long n = ::sysconf(_SC_NPROCESSORS_CONF);
      cpus.logical = n > 0 ? static_cast<size_t>(n) : 0;
    }
    info.cores = std::to_string(cpus.logical);
    if (cpus.logical > 0) {
      info.brand = cpus.brand;
      // The current frequency changes with scaling and would make the fingerprint differ
      // between runs; the rated maximum does not.
      auto khz = base::read_file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
      info.speed_max = speed_max_from(khz ? &*khz : nullptr, cpus.brand);
    }
    info.physical_cores = cpuinfo ? std::to_string(count_physical_cores(*cpuinfo)) : "1";
    info.mem_total = mem_total_bytes();
    info.id = format_id_field(config::get_id());
    auto mac = read_default_interface_mac();
    std::string address = (mac && !mac->empty()) ? *mac : platform_mac();
    info.addr = format_addr_field(address);
    g_info = std::move(info);
    std::lock_guard lock(g_cache_mutex);
    g_cache.emplace();
  });
  return g_info;
}

void aes128_encrypt_block(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}

std::vector<uint8_t> fingerprint_of(const MachineInfo& info, const std::vector<std::string>& keys) {
  std::string data;
  for (const auto& key : keys)
    if (const std::string* f = info.field(key)) data += *f;
  size_t n = data.size();
  std::string_view head, tail;
  if (n > 32) {
    head = std::string_view(data).substr(0, n - 32);
    tail = std::string_view(data).substr(n - 32);
  } else {
    tail = data;
  }
  std::vector<uint8_t> out(SHA512_DIGEST_LENGTH);
  SHA512(reinterpret_cast<const unsigned char*>(head.data()), head.size(), out.data());
  if (tail.empty()) return out;
  uint8_t b1[16] = {}, b2[16] = {};
  size_t t = tail.size();
  if (t == 32) {
    std::copy_n(tail.begin(), 16, b1);
    std::copy_n(tail.begin() + 16, 16, b2);
  } else if (t >= 17) {
    std::copy_n(tail.begin(), t - 16, b1);
    std::copy_n(tail.end() - 16, 16, b2);
  } else {
    std::copy_n(tail.begin(), t, b1);
  }
  static const uint8_t* key = reinterpret_cast<const uint8_t*>(base::kFingerprintKey);
  uint8_t c[16];
  aes128_encrypt_block(b1, key, c);
  out.insert(out.end(), c, c + 16);
  aes128_encrypt_block(b2, key, c);
  out.insert(out.end(), c, c + 16);
  return out;
}

std::vector<uint8_t> compute_fingerprint(const std::vector<std::string>& keys) {
  MachineInfo info = collect_machine_info();
  return fingerprint_of(info, keys);
}

std::vector<uint8_t> machine_fingerprint(const std::vector<std::string>& keys) {
  std::string cache_key;
  for (const auto& k : keys) cache_key += k;
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) {
      auto it = g_cache->find(cache_key);
      if (it != g_cache->end()) return it->second;
    }
  }
  auto fp = compute_fingerprint(keys);
  std::lock_guard lock(g_cache_mutex);
  if (g_cache) g_cache->emplace(cache_key, fp);
  return fp;
}

}  // namespace vqz_common::config
