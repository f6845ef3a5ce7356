#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "Kor/Core/Exception.h"

namespace Kor {

// A bounded history of undoable items: an undo list with the newest item at its front and a
// redo list with the most recently undone item at its front. Only the undo list is bounded; the
// redo list is filled from it alone, so it never holds more. Items are destroyed when they fall
// off the end, when a new item makes the redo list unreachable, or on Clear.
template <typename T>
class UndoStack {
public:
    explicit UndoStack(std::uint64_t maxSize) : _maxSize(maxSize) {}
    UndoStack(const UndoStack&) = delete;
    UndoStack& operator=(const UndoStack&) = delete;
    ~UndoStack() { Clear(); }

    void Push(T&& item) {
        _undo.push_front(std::move(item));
        if (_undo.size() > _maxSize) {
            _undo.pop_back();
        }
        ClearRedo();
    }

    void Undo() {
        KOR_ASSERT(!_undo.empty());
        _redo.push_front(std::move(_undo.front()));
        _undo.pop_front();
    }

    void Redo() {
        KOR_ASSERT(!_redo.empty());
        _undo.push_front(std::move(_redo.front()));
        _redo.pop_front();
    }

    // Undo items first, then redo items, each list from its front.
    void Clear() {
        while (!_undo.empty()) {
            _undo.pop_front();
        }
        ClearRedo();
    }

    std::uint64_t MaxSize() const { return _maxSize; }
    std::size_t UndoSize() const { return _undo.size(); }
    std::size_t RedoSize() const { return _redo.size(); }
    // Position 0 is the front of each list.
    T& UndoItem(std::size_t position) { return _undo.at(position); }
    const T& UndoItem(std::size_t position) const { return _undo.at(position); }
    T& RedoItem(std::size_t position) { return _redo.at(position); }
    const T& RedoItem(std::size_t position) const { return _redo.at(position); }

private:
    void ClearRedo() {
        while (!_redo.empty()) {
            _redo.pop_front();
        }
    }

    std::uint64_t _maxSize;
    std::deque<T> _undo;
    std::deque<T> _redo;
};

} // namespace Kor
