#pragma once
// Which rows of a Qx5 plane a rectangle transfer moves, and which bytes of
// each row: the one rule of the frame's rectangle reads and writes, and of
// the write path's check of the caller's buffer against them. Internal to
// the library (not installed).

#include <algorithm>

#include "tov/core/IoImageDataDevice.h"

namespace Tov {
namespace detail {

struct PlaneRectRows {
    long long first = 0;
    long long last = 0;  // exclusive
    long long startByte = 0;
    long long bytes = 0;  // per row, 0 when nothing moves
};

// A plane of `height` rows of `rowBytes` bytes, `width` pixels of
// `pixelBytes` bytes each, and a caller's rows `stride` (not negative) bytes
// apart. A rectangle with a negative origin, no area or one negative side
// stands for the whole plane; one with both sides negative moves nothing.
// Rows are cut at the last one. A rectangle that reaches the right edge moves
// the rest of each row, padding included; one that ends before it moves
// exactly its own pixels, so that a write never carries the caller's row
// padding onto the pixels right of it. No row moves more than `stride` bytes.
inline PlaneRectRows planeRectRows(long long width, long long height, long long pixelBytes,
                                   long long rowBytes, long long stride, const Rectangle& rect) {
    PlaneRectRows rows;
    const bool wholePlane = rect.x < 0 || rect.y < 0 || rect.width == 0 || rect.height == 0 ||
                            ((rect.width < 0) != (rect.height < 0));
    long long column = 0;
    long long end = rowBytes;
    if (wholePlane) {
        rows.last = height;
    } else {
        rows.first = std::min(rect.y, height);
        rows.last = rect.height < 0                     ? rows.first
                    : rect.height > height - rows.first ? height
                                                        : rows.first + rect.height;
        column = rect.x;
        // column < width, so every product below is inside the row.
        if (column < width && rect.width > 0 && rect.width < width - column)
            end = (column + rect.width) * pixelBytes;
    }
    rows.startByte = column >= width ? rowBytes : std::min(rowBytes, column * pixelBytes);
    rows.bytes = std::max(0LL, std::min(end - rows.startByte, stride));
    if (rows.first >= rows.last) rows.bytes = 0;
    return rows;
}

}  // namespace detail
}  // namespace Tov
