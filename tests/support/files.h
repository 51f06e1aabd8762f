#pragma once

// Whole files in and out, byte for byte.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; empty when it cannot be read (not there yet, say).
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace testsupport
