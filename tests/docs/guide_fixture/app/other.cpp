// A text of another file of the fixture program.
const char* const CALLED_OFF = "録画を中止します。";
