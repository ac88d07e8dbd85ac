// load_config on arbitrary file bytes. Each input gets a fresh directory. A file
// that is not a JSON object must end up whole in the one backup, with a working
// file of defaults beside it; any other file stays as it was, and every value
// read from it is one the detectors can work with.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/settings.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "config_file: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kw::Logger quiet("/dev/null", nullptr);
    static const fs::path base = [] {
        kw::install_logger_for_tests(&quiet);
        // A memory file system where there is one: every input writes files.
        std::string pattern =
            fs::is_directory("/dev/shm") ? "/dev/shm/kw_fuzz_config_XXXXXX" : "/tmp/kw_fuzz_config_XXXXXX";
        const char* made = mkdtemp(pattern.data());
        require(made != nullptr, "no temporary directory");
        return fs::path(made);
    }();
    // libFuzzer reads its corpus through paths that may be relative.
    static const fs::path start_dir = fs::current_path();
    static int counter = 0;
    const fs::path dir = base / std::to_string(counter++);
    fs::create_directory(dir);
    fs::current_path(dir);

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(kw::CONFIG_FILE, std::ios::binary);
        out << bytes;
    }
    kw::reset_settings_to_defaults();
    const std::string defaults_text = kw::settings_to_json_text();

    kw::load_config();

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".bak") backups.push_back(entry.path());
    }
    const std::string working = read_all(kw::CONFIG_FILE);
    const auto parsed = nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    const bool well_formed = !parsed.is_discarded() && parsed.is_object();
    require(backups.size() <= 1, "more than one backup");
    require(nlohmann::ordered_json::parse(working, nullptr, false).is_object(), "working file is not an object");
    if (well_formed) {
        require(backups.empty(), "backup of a well-formed file");
        require(working == bytes, "well-formed file rewritten");
    } else {
        require(backups.size() == 1, "malformed file without a backup");
        require(read_all(backups[0]) == bytes, "backup differs from the malformed file");
        require(working == defaults_text, "working file after a malformed one is not the defaults");
    }
    const double scale = kw::FACE_SCALE_FACTOR.load();
    require(std::isfinite(scale) && scale > 1.0, "scale factor the detector cannot use");
    require(kw::FACE_MIN_NEIGHBORS.load() >= 0 && kw::FACE_MIN_SIZE.load() >= 0, "negative detector value");
    require(std::isfinite(kw::DETECTION_INTERVAL_SEC.load()) && kw::DETECTION_INTERVAL_SEC.load() >= 0,
            "detection interval");
    require(std::isfinite(kw::CONFIRMATION_TIME_SEC.load()) && kw::CONFIRMATION_TIME_SEC.load() >= 0,
            "confirmation time");
    require(std::isfinite(kw::DNN_CONFIDENCE.load()), "DNN confidence");
    require(kw::NOTIFICATION_COOLDOWN_SEC.load() >= 0, "cooldown");

    fs::current_path(start_dir);
    fs::remove_all(dir);
    return 0;
}
