#!/usr/bin/env python3
"""Wire bytes of the USB-redirection messages, built field by field with
Python's struct module from the protocol tables: one line per message,
"<name> <hex bytes>". The C++ tests build the same values with the classes
under test and compare both ways."""
import struct


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


vectors = {}

# Handshake: id, version major, minor, capabilities, count of texts, texts.
vectors["init_empty"] = le("IIIII", 0xE000, 1, 0, 0, 0)
vectors["init_one_text"] = le("IIIII", 0xE000, 1, 0, 0, 1) + le("I", 10) + b"class=0x08"
vectors["init_two_texts"] = le("IIIII", 0xE000, 1, 0, 7, 2) + le("I", 9) + b"vendor=12" + le("I", 0)
vectors["init_response"] = bytes.fromhex("00E00100" "02000000" "03000000" "04000000")

# Header and the small bodies.
vectors["header"] = le("III", 3, 1, 4)
vectors["cancel"] = le("I", 7)
vectors["text_request"] = le("II", 1, 0x409)
vectors["text_response_empty"] = le("IIH", 0, 0, 0)
vectors["text_response_hi"] = le("II", 0x80000001, 2) + "Hi".encode("utf-16-le") + le("H", 0)
vectors["ioctl_request"] = le("IIII", 0x00220013, 0, 4, 9)
vectors["ioctl_request_input"] = le("II", 0x00220020, 3) + b"\x01\x02\x03" + le("II", 0, 10)
vectors["ioctl_response_output"] = le("III", 5, 0, 4) + b"\xde\xad\xbe\xef"
vectors["ioctl_response_insufficient"] = le("III", 5, 0x8007000E, 16)
vectors["ioctl_response_failed"] = le("III", 6, 0xC0000001, 0)
vectors["add_device"] = le("BBBHHHBB", 9, 0, 1, 0x1234, 0x5678, 0x0200, 0xAA, 0xBB)

# URBs: size (2), function (2), request id with the no-ack flag in bit 31 (4), body.
def urb(function, request_id, body, no_ack=False):
    return le("HHI", 8 + len(body), function, request_id | (0x80000000 if no_ack else 0)) + body


SETUP = bytes.fromhex("8006000100001200")  # GET_DESCRIPTOR of the device, 18 bytes
vectors["urb_control"] = urb(8, 5, le("II", 0, 8) + SETUP)
vectors["urb_control_noack"] = urb(8, 5, le("II", 0, 8) + SETUP, no_ack=True)
vectors["urb_bulk"] = urb(9, 0x7FFFFFFF, le("II", 0x281, 3))
vectors["urb_abort_pipe"] = urb(2, 1, le("I", 0x81))
vectors["urb_get_configuration"] = urb(38, 2, b"")
vectors["urb_function_60"] = urb(60, 3, b"")


def pipe(max_packet, max_transfer, flags):
    return le("HHII", max_packet, 0, max_transfer, flags)


def interface(expected, number, alternate, pipes):
    return le("HHBBHI", 12 + 12 * len(pipes), expected, number, alternate, 0, len(pipes)) + b"".join(pipes)


vectors["urb_select_interface"] = urb(
    1, 4, le("I", 0x11) + interface(2, 1, 0, [pipe(64, 4096, 0), pipe(512, 65536, 1)]))
config = le("BBHBBBBB", 9, 2, 25, 1, 1, 0, 0x80, 50)
iface = le("BBBBBBBBB", 9, 4, 0, 0, 1, 8, 6, 80, 0)
endpoint = le("BBBBHB", 7, 5, 0x81, 2, 512, 0)
vectors["urb_select_configuration"] = urb(
    0, 6, le("B3xI", 1, 1) + interface(1, 0, 0, [pipe(512, 4096, 0)]) + config + iface + endpoint)
vectors["urb_select_configuration_invalid"] = urb(0, 7, le("B3xI", 0, 1) + interface(0, 2, 0, []))
vectors["urb_isoch"] = urb(
    10, 8, le("IIIII", 0x181, 4, 100, 2, 0) + le("III", 0, 3, 0) + le("III", 3, 0, 0) + b"\x01\x02\x03")
vectors["urb_descriptor_request"] = urb(11, 9, le("BBH", 0, 2, 0x409))
vectors["urb_feature_request"] = urb(15, 10, le("HH", 0, 0x81))
vectors["urb_get_status"] = urb(39, 11, le("HH", 3, 0))
vectors["urb_vendor"] = urb(23, 12, le("IBBHHH", 1, 0, 0x51, 0x1234, 7, 0))
vectors["urb_os_feature"] = urb(42, 13, le("BBBHBBB", 1, 2, 3, 0x405, 0xA, 0xB, 0xC))
vectors["urb_control_ex"] = urb(50, 14, le("III", 0, 8, 5000) + SETUP)
vectors["urb_sync_reset_pipe"] = urb(48, 15, le("I", 0x282))


# Results: size (2), padding (2), status (4), then the body of the request's function.
def result(body, status=0):
    return le("HHI", 8 + len(body), 0, status) + body


def pipe_result(max_packet, address, interval, kind, handle, max_transfer, flags):
    return le("HBBIIII", max_packet, address, interval, kind, handle, max_transfer, flags)


def interface_result(number, alternate, klass, subclass, protocol, handle, pipes):
    return le("HBBBBBBII", 16 + 20 * len(pipes), number, alternate, klass, subclass, protocol, 0, handle,
              len(pipes)) + b"".join(pipes)


vectors["result_bulk"] = result(b"", status=0xC0000004)
vectors["result_frame_number"] = result(le("I", 1234))
vectors["result_select_interface"] = result(
    interface_result(1, 0, 8, 6, 80, 0x1000, [pipe_result(512, 0x81, 0, 2, 0x281, 65536, 0)]))
vectors["result_select_configuration"] = result(
    le("II", 0xC0FF, 2) + interface_result(0, 0, 3, 1, 1, 0x2000, [pipe_result(8, 0x81, 10, 3, 0x381, 8, 0)]) +
    interface_result(1, 0, 3, 0, 0, 0x2001, []))
vectors["result_isoch"] = result(le("III", 100, 2, 1) + le("III", 0, 3, 0) + le("III", 3, 0, 0xC0000011))

# Transfer requests: URB size with the direction in bit 31 (set for IN), the
# URB, the buffer length, and for OUT the data. The control IN request goes
# with its header (message id 1, function 4): 44 bytes.
control_in = le("I", 24 | 0x80000000) + vectors["urb_control"] + le("I", 18)
vectors["transfer_control_in"] = control_in
vectors["message_control_in"] = le("III", 1, 4, len(control_in)) + control_in
bulk_urb = urb(9, 6, le("II", 0x02, 2))
vectors["transfer_bulk_out"] = le("I", 16) + bulk_urb + le("I", 5) + b"hello"

# Transfer responses: request id, result length, result, hResult, output size, output.
descriptor = bytes.fromhex("12010002000000400d0c0100010001020301")
vectors["response_control_in"] = le("II", 5, 8) + result(b"") + le("II", 0, 18) + descriptor
vectors["response_in_failed"] = le("II", 5, 8) + result(b"", status=0xC0000004) + le("II", 0x80070057, 18)
vectors["response_out"] = le("II", 6, 8) + result(b"") + le("II", 0, 5)
vectors["response_frame_number"] = le("II", 7, 12) + result(le("I", 77)) + le("II", 0, 0)

for name, data in vectors.items():
    print(name, data.hex())
