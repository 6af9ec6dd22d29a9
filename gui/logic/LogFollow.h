#ifndef KORV_GUI_LOGIC_LOGFOLLOW_H_
#define KORV_GUI_LOGIC_LOGFOLLOW_H_

// Whether the log view keeps its newest line in sight. It follows the end
// until the user scrolls away from it, and follows again once they scroll
// back to it. Positions are those of the view's vertical scroll range: the
// top of what shows (`value`), the height that shows (`page`) and the
// height of the whole text (`upper`). GUI thread only.
class LogFollow {
 public:
  // The view was scrolled, by the user or by Follow's answer.
  void Scrolled(double value, double page, double upper);
  // The text or the view changed size, which the view lays out some time
  // after the text changed: the top that shows the end while following,
  // else `value` unchanged.
  double Follow(double value, double page, double upper) const;
  bool following() const { return following_; }

  // Whether the end of the text shows, to within a pixel.
  static bool AtEnd(double value, double page, double upper);

 private:
  bool following_ = true;
};

#endif  // KORV_GUI_LOGIC_LOGFOLLOW_H_
