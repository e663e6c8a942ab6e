"""The IR protocol codec through the binding: no receiver needed."""

import array

import pytest

import norba


@pytest.mark.parametrize("protocol, address, command, toggle", [
    ("NEC", 0x04, 0x08, 0),
    ("NECext", 0x7F04, 0xF708, 0),
    ("Samsung32", 0x07, 0x02, 0),
    ("RC5", 0x05, 0x35, 1),
    ("RC6", 0x00, 0x0C, 1),
    ("SIRC20", 0x1A5, 0x15, 0),
    ("Kaseikyo", 0x41540, 0x20, 0),
    ("Sharp", 0x11, 0x5A, 0),
    ("Mitsubishi-K", 0xABCD, 0x12, 0),
    ("MCE", 0x784, 0x0C, 1),
    ("Nokia32", 0x26E028, 0x5A, 1),
])
def test_encode_then_decode_gives_the_frame_back(protocol, address, command, toggle):
    durations = norba.encode(protocol, address, command, toggle=toggle)
    assert all(isinstance(d, int) and d > 0 for d in durations) and len(durations) % 2 == 1
    assert norba.decode(durations) == [norba.Frame(protocol, address, command, False, toggle)]

    # A held button: the frame, then repeat codes, repeat frames or copies.
    held = norba.decode(norba.encode(protocol, address, command, repeat=2, toggle=toggle))
    assert [f[:3] for f in held] == [(protocol, address, command)] * 3
    assert not held[0].repeat and all(f.toggle == toggle for f in held)


def test_pronto_code_of_a_frame():
    code = norba.encode_pronto("NEC", 0x04, 0x08)
    words = [int(w, 16) for w in code.split()]
    assert all(len(w) == 4 for w in code.split())
    # Format 0000, 38 kHz, once and repeat sequences as their pair counts say.
    assert words[:2] == [0x0000, 0x006D]
    assert len(words) == 4 + 2 * (words[2] + words[3]) and words[2] and words[3]
    assert norba.encode_pronto("RC5", 0x05, 0x35).split()[1] == "0073"  # 36 kHz


def test_decode_of_noise_and_edges():
    assert norba.decode([]) == []
    assert norba.decode([300, 300, 1200, 50]) == []
    with pytest.raises(ValueError):
        norba.decode([9000, -4500])


@pytest.mark.parametrize("call, code", [
    (lambda: norba.encode("NEX", 4, 8), -1),
    (lambda: norba.encode("nec", 4, 8), -1),
    (lambda: norba.encode_pronto("NEC", 0x100, 8), -2),
    (lambda: norba.encode("NEC", -1, 8), -2),
    (lambda: norba.encode("NEC", 4, 0x100), -3),
    (lambda: norba.encode("RC5", 0x20, 1), -2),
    (lambda: norba.encode("SIRC", 0x1F, 0x80), -3),
    (lambda: norba.encode("NEC", 4, 2 ** 32), -3),
], ids=["unknown protocol", "names are exact", "NEC address", "negative", "NEC command", "RC5 address",
        "SIRC command", "beyond 32 bits"])
def test_unknown_protocol_or_too_wide_value_raises(call, code):
    with pytest.raises(norba.IrCodecError) as e:
        call()
    assert e.value.code == code and isinstance(e.value, ValueError)
    if code != -1:
        assert "0 to 0x" in e.value.meaning
    else:
        assert "NECext" in e.value.meaning  # lists the protocols


def test_protocols_lists_the_codec_names():
    names = norba.protocols()
    assert names[:2] == ["NEC", "NECext"] and "Pioneer" in names and len(set(names)) == len(names)


def test_decode_takes_buffers_and_checks_values():
    durations = norba.encode("NEC", 0x04, 0x08, repeat=1)
    frames = norba.decode(durations)
    assert norba.decode(array.array("I", durations)) == frames
    assert norba.decode(memoryview(array.array("I", durations))) == frames
    assert norba.decode(tuple(durations)) == frames
    assert norba.decode(array.array("I")) == []
    with pytest.raises(ValueError):
        norba.decode([9000, 2 ** 32])
    with pytest.raises(TypeError):
        norba.decode([9000.0, 4500])
