// SPDX-License-Identifier: GPL-3.0-or-later
// Message boxes, the save-file dialog and the format chooser behind one
// interface: the window plugs in a Qt implementation, the headless
// `record` command and the tests use their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mmtypes.h"

enum class BoxButtons { Ok, AbortRetryIgnore };
enum class BoxIcon { None, Information, Warning, Error };
enum class BoxAnswer { Ok, Abort, Retry, Ignore };

// The caption the platform shows for an error box that names none.
inline constexpr const char* kDefaultErrorCaption = "Error";

struct MessageBoxRequest {
    std::string text;
    // The box as one line where no window shows it: the file and the
    // system's reason, which the window's fixed texts leave out. Empty: the
    // text is the line.
    std::string line;
    std::string caption;
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::None;
    bool ownedByStatusWindow = false;  // false: no owner window
    bool ownedByLogWindow = false;  // owned by the Log Display window instead
    bool taskModal = false;
};

// The save-file dialog: asks before replacing an existing file and appends
// the default extension when the user types none.
struct SaveFileRequest {
    std::string title;
    std::string filterName;  // "Waveform Files (*.WAV)"
    std::string filterPattern;  // "*.WAV"
    std::string defaultExtension;  // "WAV"
    std::string initialDirectory;  // empty: the current directory
    // The question to ask before the chosen path is used, given that path;
    // an empty text: nothing there to replace. Unset: the dialog asks its
    // own question about the chosen file alone.
    std::function<std::string(const std::string& path)> replaceQuestion;
};

// The compression format chooser: offers the formats that the compression
// layer enumerates for `source` under `enumFlags` (ACM_FORMATENUMF_*).
struct FormatChooseRequest {
    std::string title;
    WAVEFORMATEX source{};  // the reference record, extra size 0
    uint32_t enumFlags = 0;
};

class Prompts {
public:
    virtual ~Prompts() = default;
    virtual BoxAnswer MessageBox(const MessageBoxRequest& request) = 0;
    // True with the full path when the user chose one; false when cancelled.
    virtual bool ChooseSaveFile(const SaveFileRequest& /*request*/, std::string* /*path*/) { return false; }
    // 0 with the chosen record copied into `format`, which comes in at the
    // size of the largest format record and must not grow (ACMERR_NOTPOSSIBLE
    // when the record does not fit); ACMERR_CANCELED when the user cancels,
    // another result number when the chooser fails.
    virtual MMRESULT ChooseFormat(const FormatChooseRequest& /*request*/, std::vector<uint8_t>* /*format*/) {
        return ACMERR_CANCELED;
    }
    // True when boxes are shown to a person in a window.
    virtual bool IsInteractive() const = 0;
};

// Writes each box's line to stderr as "caption: line", or after `prefix`
// when one is given (a command's own name, for all its lines alike). An
// Abort / Retry / Ignore question is answered Retry up to three times in a
// row, then Abort; a question asked again with the same line after a Retry
// is not written again.
class HeadlessPrompts : public Prompts {
public:
    explicit HeadlessPrompts(std::string prefix = {}) : prefix_(std::move(prefix)) {}
    BoxAnswer MessageBox(const MessageBoxRequest& request) override;
    bool IsInteractive() const override { return false; }

private:
    std::string prefix_;
    int retriesInARow_ = 0;
    std::string retried_;  // the line of the question last answered Retry
};

// The process-wide prompts; HeadlessPrompts until the program installs others.
Prompts& CurrentPrompts();
void SetPrompts(Prompts* prompts);  // nullptr restores the headless default
