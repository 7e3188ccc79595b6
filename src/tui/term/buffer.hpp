#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/geometry.hpp"
#include "tui/term/style.hpp"
#include "tui/term/text.hpp"

namespace plovrek::tui::term {

// One screen cell. A wide character fills its own cell and leaves the next one empty
// (`symbol` == ""), which marks the second half that the terminal covers by itself.
struct Cell {
  std::string symbol = " ";
  Color fg;

  bool is_continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A rectangle of cells that widgets draw into; every write is clipped to the buffer's area.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Cell at absolute position (x, y), which must lie inside the area.
  const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Blanks every cell.
  void clear();

  // Draws `text` from (x, y) rightwards, at most `max_width` columns and never past the area;
  // a wide character that does not fit whole is left out. Returns the columns used.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                           std::uint16_t max_width);
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                         std::uint16_t max_width);

  // The symbols of one row as plain text (continuation cells add nothing); for tests and logs.
  std::string row_text(std::uint16_t y) const;

 private:
  Cell& cell(std::uint16_t x, std::uint16_t y);
  void put(std::uint16_t x, std::uint16_t y, const Symbol& symbol, Color fg);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace plovrek::tui::term
