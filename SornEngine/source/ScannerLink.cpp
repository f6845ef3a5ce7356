/*
 * Sorts what arrives from the scanner into frames for the engine, frames relayed to the user
 * interfaces, and frames that are dropped. Text frames carry the routing: a task is passed on by
 * its index, while a buffer header lets the engine choose a route, which is kept as a count of
 * bytes still due. Binary frames name no task themselves, so they follow whichever count the last
 * routed header left, and handling frames out of order would send bytes to the wrong place. Losing
 * the connection, or failing to open it, is reported to the engine.
 */
#include "ScannerLink.h"

#include <glog/logging.h>
#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/String.h"
#include "ScannerFrames.h"

namespace Kor::Sorn {

ScannerLink::~ScannerLink() {
    // The I/O thread calls back into this object; it must end while the object is whole.
    Shutdown();
}

void ScannerLink::OnClose(WebSocket::ConnectionHandle connection) {
    Client::OnClose(connection);
    _engine->OnScannerDisconnect(this);
}

void ScannerLink::OnFail(WebSocket::ConnectionHandle connection) {
    Client::OnFail(connection);
    _engine->OnScannerDisconnect(this);
}

void ScannerLink::OnMessage(WebSocket::ConnectionHandle, WebSocket::MessagePointer message) {
    if (message->get_opcode() == websocketpp::frame::opcode::text) {
        OnText(message->get_payload());
    } else {
        // Any opcode other than text lands here. The raw payload is handed over by mutable
        // reference, so OnBinary can move large buffers onwards without copying them.
        OnBinary(message->get_raw_payload());
    }
}

void ScannerLink::OnText(const std::string& text) {
    nlohmann::json frame;
    // Both pointers refer into the parsed frame, so it must stay alive and unchanged until the
    // dispatch below is done.
    const nlohmann::json* header = nullptr;
    const nlohmann::json* task = nullptr;
    std::int64_t index = 0;
    std::optional<std::uint64_t> size;
    // A streamed scan reads its own states: one that it cannot read ends the scan.
    bool unreadableScanState = false;
    try {
        frame = WebSocket::Protocol::ParseFrame(text);
        // "Buffer" is tested first, so a frame that holds both keys is handled as a buffer header.
        if (frame.is_object() && frame.contains("Buffer")) {
            header = &frame.at("Buffer");
            index = FrameTaskIndex(header->at("Task"));
            size =
                header->contains("Size") ? std::optional<std::uint64_t>(FrameSize(header->at("Size"))) : std::nullopt;
        } else if (frame.is_object() && frame.contains("Task")) {
            task = &frame.at("Task");
            index = FrameTaskIndex(*task);
            const auto state = task->find("State");
            if (state != task->end() && !state->is_string()) {
                // Only a task below the request range that the engine consumes itself gets past a
                // non-string state. For any other, FrameState throws on it and the frame is
                // dropped.
                unreadableScanState = index < Engine::firstRequestIndex && _engine->ConsumesScannerTask(index);
                if (!unreadableScanState) {
                    // A state of any name is passed on; one that is no name cannot be.
                    (void)FrameState(*task);
                }
            }
        }
    } catch (const std::exception& error) {
        // When parsing itself failed, the frame is still null and the excerpt has to mask
        // passwords in the raw text. When only the envelope was wrong, the parsed frame exists and
        // is masked member by member.
        LOG(WARNING) << "Dropping an unreadable frame from the scanner (" << EscapedControls(ErrorText(error)) << "): "
                     << (frame.is_discarded() || frame.is_null() ? FrameExcerpt(text) : FrameExcerpt(frame, text));
        return;
    }
    VLOG(1) << "Scanner --> " << MaskedFrameText(frame, text);
    if (header != nullptr) {
        OnBufferHeader(*header, frame, index, size, text);
        return;
    }
    if (task != nullptr) {
        // Indices from firstRequestIndex upwards belong to the engine's own requests, and their
        // answers never reach the user interfaces from here.
        if (index >= Engine::firstRequestIndex) {
            if (!WarnOfUnawaited(index, frame, text)) {
                _engine->OnScannerTask(*task, text);
            }
        } else if (unreadableScanState) {
            _engine->OnScannerTask(*task, text);
        } else {
            _engine->OnForwardedTask(*task, text);
        }
        return;
    }
    // JSON with neither key has no index to route by, so it is relayed exactly as received.
    _engine->ForwardTextToFrontend(text);
}

void ScannerLink::OnBufferHeader(const nlohmann::json& header, const nlohmann::json& frame, std::int64_t index,
                                 std::optional<std::uint64_t> size, const std::string& text) {
    // Clearing all three counts first keeps at most one set. If a buffer of 10 bytes has delivered
    // only 4 when the next header is routed, the missing 6 are forgotten and not taken from the
    // new buffer.
    _consumeBytes.reset();
    _forwardBytes.reset();
    _dropBytes.reset();
    switch (_engine->RouteScannerBuffer(header, text)) {
    case Engine::BufferRoute::Consume:
        // The result is ignored on purpose of routing: even with a warning, the header and its
        // payload still go to the engine.
        WarnOfUnawaited(index, frame, text);
        // The engine completes a buffer of no bytes at its header.
        _consumeBytes = size.value_or(0) == 0 ? std::nullopt : size;
        _engine->OnScannerBufferHeader(header);
        return;
    case Engine::BufferRoute::Forward:
        // A buffer of no bytes still has its one empty frame, which the user interfaces need to
        // complete it; a header that announces no size has no frames to pass on.
        _forwardBytes = size;
        // Kept because the payload frames carry no index, and OnBinary reports activity for this
        // task with each of them.
        _forwardIndex = index;
        _engine->ForwardBufferHeaderToFrontend(text);
        return;
    case Engine::BufferRoute::Drop:
        _dropBytes = size;
        return;
    }
}

bool ScannerLink::WarnOfUnawaited(std::int64_t index, const nlohmann::json& frame, const std::string& text) {
    if (index < Engine::firstRequestIndex || _engine->AwaitsScannerRequest(index)) {
        return false;
    }
    LOG(WARNING) << "Dropping a frame from the scanner for request " << index
                 << ", which nothing waits for: " << FrameExcerpt(frame, text);
    return true;
}

void ScannerLink::OnBinary(std::string& bytes) {
    const std::uint64_t size = bytes.size();
    if (_consumeBytes) {
        // For 10 bytes due, frames of 4, 4 and 2 leave 6, then 2, then 0, and the third is the
        // last. A frame larger than the remainder also ends the buffer. The count is cleared
        // before the engine is called, so no finished count is left behind if that call throws.
        const bool last = CountDownFrame(*_consumeBytes, size);
        if (last) {
            _consumeBytes.reset();
        }
        _engine->OnScannerBufferPayload(std::move(bytes), last);
    } else if (_forwardBytes) {
        _engine->OnForwardedActivity(_forwardIndex);
        if (CountDownFrame(*_forwardBytes, size)) {
            _forwardBytes.reset();
        }
        _engine->ForwardBinaryToFrontend(std::move(bytes));
    } else if (_dropBytes) {
        // Its header was dropped with a warning.
        if (CountDownFrame(*_dropBytes, size)) {
            _dropBytes.reset();
        }
    } else {
        LOG(WARNING) << "Dropping unexpected binary frame from the scanner (" << size << " bytes).";
    }
}

void StopLink(const std::shared_ptr<ScannerLink>& link) {
    if (!link) {
        return;
    }
    try {
        link->Disconnect(1000, "");
    } catch (const std::exception& error) {
        LOG(WARNING) << "Closing the scanner link: " << EscapedControls(ErrorText(error));
    }
    // A separate try block, so that a failed disconnect still lets the link be stopped.
    try {
        link->Stop();
    } catch (const std::exception& error) {
        LOG(WARNING) << "Stopping the scanner link: " << EscapedControls(ErrorText(error));
    }
}

} // namespace Kor::Sorn
