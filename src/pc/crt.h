// The runtime's screen unit: a text window, a cursor, a current attribute and character
// output that wraps at the window's right edge and scrolls at its bottom, writing either
// straight into the screen memory or through the video BIOS.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/video.h"

namespace pc {

class Crt {
  public:
    static constexpr uint16_t kBW40 = 0, kCO40 = 1, kBW80 = 2, kCO80 = 3, kMono = 7;
    static constexpr uint16_t kFont8x8 = 0x100;

    Crt(Memory& mem, Video& video);

    // Takes the mode the screen is in, as the unit does at program start.
    void Init();

    void TextMode(uint16_t mode);
    uint16_t LastMode() const { return last_mode_; }

    // 1-based screen coordinates; an impossible window is ignored.
    void Window(int x1, int y1, int x2, int y2);
    int WindLeft() const { return left_; }  // 0-based screen coordinates
    int WindTop() const { return top_; }
    int WindRight() const { return right_; }
    int WindBottom() const { return bottom_; }

    // 1-based, relative to the window; a position outside it is ignored.
    void GotoXY(int x, int y);
    int WhereX() const;
    int WhereY() const;

    void ClrScr();
    void ClrEol();
    void WriteChar(uint8_t c);
    void Write(std::string_view s);
    // Characters that are all glyphs (none of 7, 8, 10 and 13), as WriteChar would write
    // them one by one.
    void WriteGlyphs(const uint8_t* p, size_t n);

    uint8_t TextAttr() const { return text_attr_; }
    void SetTextAttr(uint8_t a) { text_attr_ = a; }
    bool DirectVideo() const { return direct_video_; }
    void SetDirectVideo(bool on) { direct_video_ = on; }

    // The speaker and the delay of the unit: the bell of the local screen.
    void Sound(unsigned hz);
    void NoSound();
    void Delay(unsigned ms);

    int ScreenRows() const { return video_.Rows(); }
    int ScreenCols() const { return video_.Columns(); }

  private:
    void NewLine();
    void PutGlyph(uint8_t c);

    Memory& mem_;
    Video& video_;
    uint16_t last_mode_ = kCO80;
    int left_ = 0, top_ = 0, right_ = 79, bottom_ = 24;
    uint8_t text_attr_ = 0x07;
    bool direct_video_ = true;
};

// The current machine's screen unit.
Crt& TheCrt();

}  // namespace pc
