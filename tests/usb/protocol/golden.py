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

for name, data in vectors.items():
    print(name, data.hex())
