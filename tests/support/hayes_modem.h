// A Hayes modem for tests, on the far end of an in-memory line. It has no thread of its own:
// the line that carries it gives it a turn whenever the PC looks at the line, so it answers
// as the machine's clock moves, and a manual clock keeps every run the same.
#pragma once

#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc/host/line.h"
#include "pc/host/memory_line.h"

namespace testpc {

// The PC's end of a line, passed through to another line; turn() runs each time the UART
// looks at the line's inputs, which it does at every safe point for a line in memory.
class ServicedLine final : public pc::host::Line {
  public:
    ServicedLine(std::unique_ptr<pc::host::Line> inner, std::function<void()> turn)
        : inner_(std::move(inner)), turn_(std::move(turn)) {}

    size_t Write(const uint8_t* data, size_t n) override { return inner_->Write(data, n); }
    size_t Read(uint8_t* data, size_t n) override { return inner_->Read(data, n); }
    size_t ReadWithErrors(uint8_t* data, uint8_t* errors, size_t n) override {
        return inner_->ReadWithErrors(data, errors, n);
    }
    void SetOutputs(bool dtr, bool rts) override { inner_->SetOutputs(dtr, rts); }
    pc::host::ModemInputs Inputs() override {
        if (turn_) turn_();
        return inner_->Inputs();
    }
    void SetSettings(const pc::host::LineSettings& s) override { inner_->SetSettings(s); }
    void SetBreak(bool on) override { inner_->SetBreak(on); }
    bool AsksTheHost() const override { return inner_->AsksTheHost(); }
    int64_t NsToNextEvent() const override { return inner_->NsToNextEvent(); }
    bool Flush() override { return inner_->Flush(); }
    std::optional<pc::host::LineSettings> CurrentSettings() const override {
        return inner_->CurrentSettings();
    }
    std::optional<pc::host::ModemOutputs> CurrentOutputs() const override {
        return inner_->CurrentOutputs();
    }

  private:
    std::unique_ptr<pc::host::Line> inner_;
    std::function<void()> turn_;
};

// In command mode it collects a line from "AT" to CR (or takes "A/" at once), echoing every
// byte while echo is on, and answers in words between CR LF or as a number and a CR. It knows
// E, V, H, D, A, O, Z and S; other letters it takes and ignores, and "Y" it refuses. A dial or
// an answer ends in `connect` and goes online; online, what comes in goes to the far end
// until the escape: a guard time of silence, three '+' each within the guard time of the one
// before, and the guard time again. DTR dropping hangs up (as with &D2).
class HayesModem {
  public:
    explicit HayesModem(pc::host::MemoryLinePeer peer) : peer_(peer), dtr_(peer.Dtr()) {
        peer_.SetCarrier(false);
    }

    struct Result {
        std::string words;
        int code;
    };

    // Settings, as E, V and S12 leave them.
    bool echo = true;
    bool verbose = true;
    int64_t guard_ns = 1'000'000'000;  // S12 = 50 fiftieths of a second
    Result connect{"CONNECT 2400", 10};
    int64_t connect_delay_ns = 0;  // how long a dial takes to connect
    bool far_echo = false;         // the far end sends back what it gets, as a host does
    bool mute = false;             // takes commands and answers nothing
    // Bytes sent in place of the modem's own reply, one entry for each command line.
    std::deque<std::string> replies;

    // What the modem saw.
    std::vector<std::string> lines;   // each command line, without its CR
    std::string heard;                // every byte in command mode
    std::vector<int64_t> heard_at;    // when each of them came
    std::string to_far_end;           // every byte while online
    std::vector<int64_t> dtr_low_ns;  // how long each drop of DTR lasted
    int escapes = 0;

    bool Online() const { return online_; }
    bool Connected() const { return connected_; }

    // A reply nobody asked for (a RING, say), in the current form.
    void Unsolicited(int code) { peer_.Send(Format(code)); }

    void Turn(int64_t now) {
        bool dtr = peer_.Dtr();
        if (dtr != dtr_) {
            if (dtr)
                dtr_low_ns.push_back(now - dtr_fell_);
            else
                dtr_fell_ = now;
            dtr_ = dtr;
            if (!dtr) Drop();
        }
        if (pending_ && now >= pending_at_) {
            pending_ = false;
            connected_ = online_ = true;
            peer_.SetCarrier(true);
            last_in_ = now;
            Reply(1);
        }
        if (online_ && plus_ == 3 && now - last_in_ >= guard_ns) {
            plus_ = 0;
            online_ = false;
            ++escapes;
            Reply(0);
        }
        for (char c : peer_.Take()) online_ ? Data(c, now) : Command(c, now);
    }

  private:
    void Data(char c, int64_t now) {
        to_far_end += c;
        if (far_echo) peer_.Send(std::string(1, c));
        bool quiet = now - last_in_ >= guard_ns;
        if (c == '+' && (plus_ == 0 ? quiet : plus_ < 3 && !quiet))
            ++plus_;
        else
            plus_ = 0;
        last_in_ = now;
    }

    void Command(char c, int64_t now) {
        heard += c;
        heard_at.push_back(now);
        if (echo) peer_.Send(std::string(1, c));
        Collect(c, now);
    }

    void Collect(char c, int64_t now) {
        if (line_.empty() && std::toupper(uint8_t(c)) != 'A') return;  // waits for an A
        if (line_.size() == 1 && c == '/') {
            lines.push_back("A/");
            line_.clear();
            return Execute(last_line_, now);
        }
        if (line_.size() == 1 && std::toupper(uint8_t(c)) != 'T') {
            line_.clear();
            return Collect(c, now);
        }
        if (c != '\r') {
            line_ += c;
            return;
        }
        lines.push_back(line_);
        last_line_ = line_;
        line_.clear();
        Execute(last_line_, now);
    }

    void Execute(std::string line, int64_t now) {
        if (mute) return;
        if (!replies.empty()) {
            peer_.Send(replies.front());
            replies.pop_front();
            return;
        }
        for (char& c : line) c = char(std::toupper(uint8_t(c)));
        size_t at = 2;
        auto number = [&] {
            int n = 0;
            while (at < line.size() && std::isdigit(uint8_t(line[at])))
                n = n * 10 + (line[at++] - '0');
            return n;
        };
        int result = 0;
        while (at < line.size()) {
            char cmd = line[at++];
            switch (cmd) {
                case 'E':
                    echo = number() != 0;
                    break;
                case 'V':
                    verbose = number() != 0;
                    break;
                case 'H':
                    number();
                    Drop();
                    break;
                case 'D':
                case 'A':
                    pending_ = true;
                    pending_at_ = now + (cmd == 'D' ? connect_delay_ns : 0);
                    return;  // the rest of a dial line is the number
                case 'O':
                    number();
                    if (!connected_) return Reply(3);
                    online_ = true;
                    last_in_ = now;
                    result = 1;
                    break;
                case 'Z':
                    number();
                    echo = verbose = true;
                    break;
                case 'S': {
                    int reg = number();
                    if (at < line.size() && line[at] == '=') {
                        ++at;
                        int value = number();
                        if (reg == 12) guard_ns = int64_t(value) * 20'000'000;
                    }
                    break;
                }
                case '&':
                    if (at < line.size()) ++at;
                    number();
                    break;
                case 'Y':
                    return Reply(4);
                default:
                    number();
                    break;
            }
        }
        Reply(result);
    }

    std::string Format(int code) const {
        static const char* const kWords[] = {"OK",          "CONNECT", "RING",
                                             "NO CARRIER",  "ERROR",   "CONNECT 1200",
                                             "NO DIALTONE", "BUSY",    "NO ANSWER"};
        if (verbose) {
            std::string words = code == 1 ? connect.words : kWords[code];
            return "\r\n" + words + "\r\n";
        }
        return std::to_string(code == 1 ? connect.code : code) + "\r";
    }
    void Reply(int code) { peer_.Send(Format(code)); }

    void Drop() {
        pending_ = connected_ = online_ = false;
        plus_ = 0;
        peer_.SetCarrier(false);
    }

    pc::host::MemoryLinePeer peer_;
    bool dtr_;
    std::string line_, last_line_;
    int64_t dtr_fell_ = 0;
    bool connected_ = false, online_ = false;
    bool pending_ = false;
    int64_t pending_at_ = 0;
    int64_t last_in_ = 0;
    int plus_ = 0;
};

}  // namespace testpc
