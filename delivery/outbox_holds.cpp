// The holds of the report lane: a held report's time, on the monotonic clock
// while the program runs and from its stored wall-clock end after a restart,
// and the withdrawal of the holds an unlock ends.
#include "delivery/outbox.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/private_file.h"
#include "delivery/outbox_entry_files.h"

namespace kw {

namespace outbox_files {

// The monotonic time before which an entry found on disk is not sent; 0 for
// one not held. Its wall-clock end further away than its hold (the clock was
// set back) is not trusted: the hold runs once more from now. Entries of
// versions that kept no hold are bounded by the configured grace.
double restored_due(const nlohmann::json& doc, const std::string& name) {
    if (!doc.value("held", false)) return 0.0;
    const double hold = std::max(0.0, doc.value("hold", static_cast<double>(LOCK_GRACE_SEC.load())));
    double left = doc.value("not_before", 0.0) - clock().now();
    if (left > hold) {
        print("警告: 送信箱の保留中の通知(" + name + ")の送信時刻が保留時間より先になっています(時計の変更)。" +
              "今から" + std::to_string(static_cast<long long>(std::ceil(hold))) + "秒保留します。");
        left = hold;
    }
    return left > 0 ? clock().monotonic() + left : 0.0;
}

double entry_due(const std::filesystem::path& folder, const std::string& name) try {
    return restored_due(nlohmann::json::parse(read_whole_file(folder / ENTRY_FILE)), name);
} catch (...) {
    return 0.0;
}

}  // namespace outbox_files

size_t Outbox::withdraw_held() {
    std::vector<Entry> withdrawn;
    {
        std::lock_guard lock(mutex_);
        LaneState& ls = lane_state(Lane::Reports);
        const double now = clock().monotonic();
        for (auto it = ls.queue.begin(); it != ls.queue.end();) {
            if (it->due > now && it->name != ls.in_flight) {
                total_bytes_ -= std::min(total_bytes_, it->bytes);
                withdrawn.push_back(*it);
                it = ls.queue.erase(it);
            } else {
                ++it;
            }
        }
        ls.counts.given_up += withdrawn.size();
    }
    for (const Entry& entry : withdrawn) {
        std::error_code ec;
        std::filesystem::remove_all(dir_ / entry.name, ec);
        if (ec) print("エラー: 送信箱のエントリ(" + entry.name + ")を削除できませんでした: " + ec.message());
    }
    if (!withdrawn.empty()) {
        sync_dir(dir_);
        changed_.notify_all();
    }
    return withdrawn.size();
}

}  // namespace kw
