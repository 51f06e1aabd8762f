// A stand-in for a new build in the self-update tests: it records its
// arguments, working folder, one variable of its environment (and on Linux
// its blocked signals) as JSON in
// the file that TALVEX_HELPER_RECORD names, says so on standard output, and
// stays for TALVEX_HELPER_STAY_MS milliseconds when that is set.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["args"].push_back(argv[i]);
  std::error_code ec;
  record["cwd"] = std::filesystem::current_path(ec).generic_string();
  // Linux: the signals blocked at start, as hex mask.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) record["blocked"] = line.substr(line.find_first_not_of(" \t", 7));
  }
  const char* note = std::getenv("TALVEX_HELPER_NOTE");
  record["note"] = note ? note : "";
  if (const char* path = std::getenv("TALVEX_HELPER_RECORD")) {
    // Complete or absent for a reader that polls.
    const std::string tmp = std::string(path) + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << record.dump();
    std::filesystem::rename(tmp, path, ec);
  }
  std::fputs("update helper started\n", stdout);
  std::fflush(stdout);
  if (const char* stay = std::getenv("TALVEX_HELPER_STAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(stay)));
  }
  return 0;
}
