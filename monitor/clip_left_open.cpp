#include "monitor/clip_left_open.h"

#include "core/log.h"
#include "core/private_file.h"
#include "core/resources.h"
#include "delivery/queued_posts.h"
#include "vision/clip_writer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kw {
namespace {

namespace fs = std::filesystem;

// A name the recorder gives its clips: "rec_" and letters, digits, '_', '-'
// and one dot before "mp4" or "avi"; never a path.
bool is_clip_name(const std::string& name) {
    if (name.size() > 64 || name.rfind("rec_", 0) != 0) return false;
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) return false;
    const std::string ext = name.substr(dot);
    if (ext != ".mp4" && ext != ".avi") return false;
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

}  // namespace

void note_open_clip(const std::string& clip_name, int chunk_number, const fs::path& note) {
    try {
        write_private_file(note, clip_name + "\n" + std::to_string(chunk_number) + "\n");
    } catch (const std::exception& e) {
        print("警告: 書き込み中の録画クリップを記録できませんでした(予期しない終了のあとに送信されません): " +
              single_line(e.what()));
    }
}

void clear_open_clip_note(const fs::path& note) {
    std::error_code ec;
    fs::remove(note, ec);
}

void send_clip_left_open(const fs::path& note) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(note, ec))) {
        if (fs::exists(fs::symlink_status(note, ec))) clear_open_clip_note(note);
        return;
    }
    std::string name;
    int chunk = 0;
    {
        std::ifstream in(note, std::ios::binary);
        std::string number;
        std::getline(in, name);
        std::getline(in, number);
        try {
            size_t used = 0;
            chunk = std::stoi(number, &used);
            if (used != number.size()) chunk = 0;
        } catch (const std::exception&) {
            chunk = 0;
        }
    }
    clear_open_clip_note(note);
    if (!is_clip_name(name) || chunk < 1) {
        print("警告: 書き込み中の録画クリップの記録(" + path_text(note.filename()) + ")が壊れていたため、削除しました。");
        return;
    }
    const fs::path clip = note.parent_path() / name;
    // Handed on before the end (it is in the outbox now), or removed.
    if (!fs::is_regular_file(fs::symlink_status(clip, ec))) return;
    const std::string label = "録画クリップ #" + std::to_string(chunk) + " (" + name + ")";
    print("前回の予期しない終了のとき、" + label + " を書き込み中でした。");
    if (!keep_whole_fragments(clip)) {
        print("エラー: " + label + " には再生できる部分がないため、送信せずにファイルを残します。");
        return;
    }
    print(label + " の終了までに書き込めた部分を送信します。");
    queue_clip(path_text(clip), chunk);
}

}  // namespace kw
