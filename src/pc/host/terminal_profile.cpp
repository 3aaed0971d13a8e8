#include "pc/host/terminal_profile.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "pc/host/console.h"

namespace pc::host {

namespace {

constexpr char kHome[] = "\x1b[H";

// The UTF-8 form of each byte for the caller: code page 437's glyphs from 0x80 up; below it
// the bytes stay as they are, since the control characters steer the caller's terminal.
struct OutputTable {
    char bytes[256][4];
    uint8_t length[256];
};

OutputTable MakeOutputTable() {
    OutputTable t{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x80) {
            t.bytes[c][0] = char(c);
            t.length[c] = 1;
        } else {
            const char* u = Cp437ToUtf8(uint8_t(c));
            t.length[c] = uint8_t(std::strlen(u));
            std::memcpy(t.bytes[c], u, t.length[c]);
        }
    }
    return t;
}

const OutputTable& Glyphs() {
    static const OutputTable table = MakeOutputTable();
    return table;
}

// Code points of the code page's upper half, sorted, with their bytes: what a caller's UTF-8
// character comes in as. The blank at 0xFF is an ordinary space and is not in it.
using ReverseTable = std::array<std::pair<uint32_t, uint8_t>, 128>;

uint32_t DecodeOne(const char* u) {
    auto b = static_cast<uint8_t>(u[0]);
    if (b < 0x80) return b;
    int n = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t code = b & (0x3F >> n);
    for (int i = 1; i <= n; ++i) code = (code << 6) | (static_cast<uint8_t>(u[i]) & 0x3F);
    return code;
}

const ReverseTable& FromUnicode() {
    static const ReverseTable table = [] {
        ReverseTable t{};
        for (int c = 0x80; c < 0x100; ++c)
            t[size_t(c - 0x80)] = {DecodeOne(Cp437ToUtf8(uint8_t(c))), uint8_t(c)};
        std::sort(t.begin(), t.end());
        return t;
    }();
    return table;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool ParseTerminalProfile(std::string_view name, TerminalProfile& profile) {
    for (TerminalProfile p :
         {TerminalProfile::kAnsiBbs, TerminalProfile::kVtUtf8, TerminalProfile::kAuto})
        if (name == TerminalProfileName(p)) {
            profile = p;
            return true;
        }
    return false;
}

const char* TerminalProfileName(TerminalProfile profile) {
    switch (profile) {
        case TerminalProfile::kVtUtf8:
            return "vt-utf8";
        case TerminalProfile::kAuto:
            return "auto";
        case TerminalProfile::kAnsiBbs:
            break;
    }
    return "ansi-bbs";
}

TerminalProfile ProfileForTerminalType(std::string_view type) {
    std::string t(type);
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view prefix : {"xterm", "vt1", "vt2", "screen", "tmux", "rxvt", "putty"})
        if (StartsWith(t, prefix)) return TerminalProfile::kVtUtf8;
    if (t == "linux") return TerminalProfile::kVtUtf8;
    // ansi, ansi-bbs, pcansi, syncterm, cp437 and the rest: the door's own bytes.
    return TerminalProfile::kAnsiBbs;
}

// --- output ---

void VtUtf8Translator::Track(uint8_t b) {
    switch (clear_) {
        case Clear::kText:
            break;
        case Clear::kEsc:
            clear_ = b == '[' ? Clear::kCsi : Clear::kText;
            return;
        case Clear::kCsi:
            clear_ = b == '2' ? Clear::kCsi2 : Clear::kText;
            return;
        case Clear::kCsi2:
            clear_ = Clear::kText;
            if (b == 'J') {
                home_owed_ = true;
                home_matched_ = 0;
                return;
            }
            break;
    }
    if (b == 0x1B) clear_ = Clear::kEsc;
}

void VtUtf8Translator::SlowOutput(uint8_t b, std::string& out) {
    if (home_owed_) {
        if (b == uint8_t(kHome[home_matched_])) {
            // The door's own home may be coming: held until it is whole or is something else.
            if (++home_matched_ == 3) {
                out += kHome;
                home_owed_ = false;
            }
            Track(b);
            return;
        }
        out += kHome;
        out.append(kHome, home_matched_);
        home_owed_ = false;
    }
    const OutputTable& g = Glyphs();
    out.append(g.bytes[b], g.length[b]);
    Track(b);
}

void VtUtf8Translator::Output(const uint8_t* data, size_t n, std::string& out) {
    const OutputTable& g = Glyphs();
    size_t i = 0;
    while (i < n) {
        if (home_owed_ || clear_ != Clear::kText) {
            SlowOutput(data[i++], out);
            continue;
        }
        // Plain text: runs of ASCII go as they are, the upper half as UTF-8.
        size_t start = i;
        while (i < n && data[i] < 0x80 && data[i] != 0x1B) ++i;
        out.append(reinterpret_cast<const char*>(data + start), i - start);
        while (i < n && data[i] >= 0x80) {
            out.append(g.bytes[data[i]], g.length[data[i]]);
            ++i;
        }
        if (i < n && data[i] == 0x1B) {
            out += '\x1b';
            clear_ = Clear::kEsc;
            ++i;
        }
    }
}

void VtUtf8Translator::FlushOutput(std::string& out) {
    if (!home_owed_) return;
    out += kHome;
    out.append(kHome, home_matched_);
    home_owed_ = false;
    home_matched_ = 0;
}

// --- input ---

bool VtUtf8Translator::InputByte(uint8_t b, uint8_t& out) {
    if (need_ > 0) {
        if ((b & 0xC0) == 0x80) {
            code_ = (code_ << 6) | (b & 0x3F);
            if (--need_ > 0) return false;
            const ReverseTable& t = FromUnicode();
            auto it = std::lower_bound(t.begin(), t.end(), std::make_pair(code_, uint8_t(0)));
            if (it == t.end() || it->first != code_) return false;  // not in the code page
            out = it->second;
            return true;
        }
        need_ = 0;  // a character cut short: dropped, and this byte read afresh
    }
    if (b < 0x80) {
        out = b;
        return true;
    }
    if (b >= 0xC2 && b <= 0xF4) {
        need_ = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        code_ = b & (0x3F >> need_);
    }
    // A stray continuation byte or one that is never UTF-8: dropped.
    return false;
}

size_t VtUtf8Translator::Input(uint8_t* data, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        // ASCII outside a character passes at once, the common case of keys.
        if (need_ == 0 && data[i] < 0x80) {
            data[k++] = data[i];
            continue;
        }
        uint8_t b;
        if (InputByte(data[i], b)) data[k++] = b;
    }
    return k;
}

size_t VtUtf8Translator::Input(uint8_t* data, uint8_t* errors, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (errors[i] != 0) {
            need_ = 0;
        } else if (!InputByte(data[i], b)) {
            continue;
        }
        data[k] = b;
        errors[k++] = errors[i];
    }
    return k;
}

void VtUtf8Translator::Reset() {
    clear_ = Clear::kText;
    home_owed_ = false;
    home_matched_ = 0;
    need_ = 0;
}

// --- the line ---

namespace {

// The vt-utf8 profile in front of a line: the door's bytes translated as they are written, the
// caller's as they are read. What the line has no room for waits here, in the line's own
// bytes, and goes first at the next write or flush.
class ProfileLine final : public Line {
  public:
    explicit ProfileLine(std::unique_ptr<Line> line) : line_(std::move(line)) {}

    size_t Write(const uint8_t* data, size_t n) override {
        if (!Drain()) return 0;
        if (transfer_) return line_->Write(data, n);
        // In pieces, as far as the line takes each whole, so that what waits here stays small.
        size_t taken = 0;
        while (taken < n && waiting_.empty()) {
            size_t piece = std::min(n - taken, kPiece);
            tr_.Output(data + taken, piece, waiting_);
            taken += piece;
            Drain();
        }
        return taken;
    }
    size_t Read(uint8_t* data, size_t n) override {
        size_t got = line_->Read(data, n);
        return transfer_ ? got : tr_.Input(data, got);
    }
    size_t ReadWithErrors(uint8_t* data, uint8_t* errors, size_t n) override {
        size_t got = line_->ReadWithErrors(data, errors, n);
        return transfer_ ? got : tr_.Input(data, errors, got);
    }
    void TransferRunning(bool on) override {
        if (on == transfer_) return;
        // What the door sent before the transfer goes out whole, translated, ahead of it.
        if (on) tr_.FlushOutput(waiting_);
        tr_.Reset();
        transfer_ = on;
        line_->TransferRunning(on);
    }
    // What the door sent goes out whole when the frontend lets its bytes go (before a child
    // that writes to the line runs, say): a clear's home is not kept back past it.
    bool Flush() override {
        tr_.FlushOutput(waiting_);
        return Drain() && line_->Flush();
    }

    void SetOutputs(bool dtr, bool rts) override { line_->SetOutputs(dtr, rts); }
    ModemInputs Inputs() override { return line_->Inputs(); }
    void SetSettings(const LineSettings& settings) override { line_->SetSettings(settings); }
    void SetBreak(bool on) override { line_->SetBreak(on); }
    std::optional<LineSettings> CurrentSettings() const override {
        return line_->CurrentSettings();
    }
    std::optional<ModemOutputs> CurrentOutputs() const override { return line_->CurrentOutputs(); }
    int PollFd() const override { return line_->PollFd(); }
    short PollEvents() const override {
        return short(line_->PollEvents() | (waiting_.empty() ? 0 : POLLOUT));
    }
    void SetInputWanted(bool wanted) override { line_->SetInputWanted(wanted); }
    void HostEvents(short revents) override { line_->HostEvents(revents); }
    bool AsksTheHost() const override { return line_->AsksTheHost(); }
    bool Paced() const override { return line_->Paced(); }
    int64_t NsToNextEvent() const override { return line_->NsToNextEvent(); }

  private:
    static constexpr size_t kPiece = 4096;

    // What waits here goes to the line as far as it takes it; true when nothing is left.
    bool Drain() {
        if (waiting_.empty()) return true;
        size_t k = line_->Write(reinterpret_cast<const uint8_t*>(waiting_.data()), waiting_.size());
        waiting_.erase(0, k);
        return waiting_.empty();
    }

    std::unique_ptr<Line> line_;
    VtUtf8Translator tr_;
    std::string waiting_;
    bool transfer_ = false;
};

}  // namespace

std::unique_ptr<Line> WithProfile(std::unique_ptr<Line> line, TerminalProfile profile) {
    if (!line || profile != TerminalProfile::kVtUtf8) return line;
    return std::make_unique<ProfileLine>(std::move(line));
}

}  // namespace pc::host
