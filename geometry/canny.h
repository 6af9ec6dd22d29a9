#ifndef KORV_GEOMETRY_CANNY_H_
#define KORV_GEOMETRY_CANNY_H_

// Canny edge detector for 8-bit grey images (row-major, rows x cols) that
// labels each straight run of edge pixels. Edge image values: 0 no edge,
// 1 candidate while running, >= 3 segment labels. Nothing here recurses, so
// the image size is bounded by memory only.

// Full detector. smoothed (rows x cols) receives the Gaussian-blurred image
// times 90; edge (rows x cols) receives the labels.
void canny(unsigned char* image, int rows, int cols, short* smoothed, int* edge, float sigma, float tlow,
           float thigh);

// Thresholds the candidates of nms (1 = candidate) by hysteresis: thigh is
// the fraction of candidates below the high threshold, tlow the low
// threshold as a fraction of the high one.
void apply_hysteresis(short* magnitude, short* delta_x, short* delta_y, unsigned char* nms, int rows, int cols,
                      float tlow, float thigh, int* edge);

// All pointers point at one pixel, which already holds its label. Labels the
// candidates (value 1, magnitude above low) reachable from it: a neighbour
// whose gradient is nearly parallel continues the label, any other starts a
// new label. Returns the number of new labels used.
int follow_straight_edges(int* edge, short* magnitude, short* delta_x, short* delta_y, int low, int cols);

// Gives every candidate connected to the pixel the pixel's label.
void follow_edges(int* edge, short* magnitude, int low, int cols);

#endif  // KORV_GEOMETRY_CANNY_H_
