// The fixture program's texts: one split over two literals, one with a value
// put in, one with a line break, one of a change that has landed.
const char* const STOPPED = "監視を停止"
                            "しました。";
std::string count_text(int n) { return "人物を検知(" + std::to_string(n) + "人)"; }
const char* const TWO_LINES = "通知の送信に失敗しました。\nURLやネットワーク接続を確認してください。";
const char* const LANDED = "スケジュールにより不在監視を開始しました。";
const char* const TAB = " 基本設定 ";
const char* const TEST_POST = "テスト通知";
const char* const SUCCESS_TITLE = "成功";
