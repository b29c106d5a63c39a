#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into the seed folders beside
this script: binary ones (DNS answers, GGUF headers, peer frames, relay
protobuf messages, certificate key extensions), tokens that need base64, and
inputs whose first byte picks the reader. Run it again after changing it;
plain JSON and text seeds of other targets are kept by hand."""
import base64
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- DNS answers --------------------------------------------------------
def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def dns_answer(qtype, answers, rcode=0, truncated=False):
    flags = 0x8180 | rcode | (0x0200 if truncated else 0)
    head = struct.pack(">HHHHHH", 0x1234, flags, 1, len(answers), 0, 0)
    question = dns_name("hub.example.net") + struct.pack(">HH", qtype, 1)
    body = b""
    for rtype, rdata in answers:
        # The owner is a pointer to the question's name at offset 12.
        body += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 300, len(rdata)) + rdata
    return head + question + body


write("dns_answer", "a_two", dns_answer(1, [(1, bytes([127, 0, 0, 1])), (1, bytes([127, 0, 0, 2]))]))
write("dns_answer", "aaaa", dns_answer(28, [(28, bytes(15) + b"\x01")]))
cname = dns_name("edge.example.net")
write("dns_answer", "cname_then_a", dns_answer(1, [(5, cname), (1, bytes([127, 0, 0, 3]))]))
write("dns_answer", "nxdomain", dns_answer(1, [], rcode=3))
write("dns_answer", "truncated_flag", dns_answer(1, [(1, bytes([127, 0, 0, 1]))], truncated=True))
# A pointer that points at itself.
write("dns_answer", "pointer_loop", dns_answer(1, [])[:-4 - len(dns_name("hub.example.net"))] + b"\xc0\x0c\x00\x01\x00\x01")


# --- GGUF headers -------------------------------------------------------
def gguf_str(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<Q", len(b)) + b


def kv_string(key, value):
    return gguf_str(key) + struct.pack("<I", 8) + gguf_str(value)


def kv_u32(key, value):
    return gguf_str(key) + struct.pack("<II", 4, value)


def kv_string_array(key, items):
    out = gguf_str(key) + struct.pack("<IIQ", 9, 8, len(items))
    for item in items:
        out += gguf_str(item)
    return out


def gguf(kvs, version=3):
    return b"GGUF" + struct.pack("<IQQ", version, 0, len(kvs)) + b"".join(kvs)


tokens = ["<unk>", "<s>", "</s>", "\u0120the", "\u0120a", "hello", "<0x0A>", "\u2581world"]
llama = [
    kv_string("general.architecture", "llama"),
    kv_string("general.name", "tiny"),
    kv_u32("llama.context_length", 4096),
    kv_string("tokenizer.ggml.model", "gpt2"),
    kv_string_array("tokenizer.ggml.tokens", tokens),
    kv_u32("tokenizer.ggml.eos_token_id", 2),
]
for target in ("types_gguf_reader", "types_gguf_vocabulary"):
    write(target, "llama_gpt2", gguf(llama))
    write(target, "sentencepiece", gguf(llama[:3] + [kv_string("tokenizer.ggml.model", "llama"),
                                                     kv_string_array("tokenizer.ggml.tokens", tokens),
                                                     kv_u32("tokenizer.ggml.eos_token_id", 7)]))
    write(target, "version2", gguf(llama[:2], version=2))
    # A string that announces far more bytes than follow.
    write(target, "huge_string", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + struct.pack("<Q", 1 << 40) + b"key")
    # An array that announces far more elements than follow.
    write(target, "huge_array", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + gguf_str("tokenizer.ggml.tokens") +
          struct.pack("<IIQ", 9, 8, 1 << 40) + gguf_str("a"))
    # Arrays nested in arrays.
    nested = gguf_str("nested") + struct.pack("<IIQ", 9, 9, 1) + struct.pack("<IQ", 9, 1) + \
        struct.pack("<IQ", 4, 1) + struct.pack("<I", 5)
    write(target, "nested_arrays", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + nested)


# --- Peer frames (first byte: piece size) -------------------------------
def frame(doc):
    return struct.pack(">I", len(doc)) + doc


hello = b'{"type":"hello","v":1}'
write("transport_frame", "two_frames", b"\x07" + frame(hello) + frame(b'{"type":"ping","n":3}'))
write("transport_frame", "byte_by_byte", b"\x00" + frame(hello))
write("transport_frame", "split_prefix", b"\x02" + frame(hello) + frame(hello)[:3])
write("transport_frame", "zero_length", b"\x10" + struct.pack(">I", 0))
write("transport_frame", "over_limit", b"\x10" + struct.pack(">I", 262145) + b"{}")


# --- Relay protobuf messages --------------------------------------------
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field_varint(num, n):
    return varint(num << 3) + varint(n)


def field_bytes(num, b):
    return varint((num << 3) | 2) + varint(len(b)) + b


peer_id = bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + bytes(range(32))
addr = bytes([0x04, 127, 0, 0, 1, 0x91, 0x02, 0x10, 0x2f])
peer = field_bytes(1, peer_id) + field_bytes(2, addr)
reservation = field_varint(1, 1767225600) + field_bytes(2, addr) + field_bytes(3, b"voucher")
limit = field_varint(1, 120) + field_varint(2, 1 << 17)
write("transport_relay_message", "hop_reserve", field_varint(1, 0))
write("transport_relay_message", "hop_connect", field_varint(1, 1) + field_bytes(2, peer))
write("transport_relay_message", "hop_status_ok",
      field_varint(1, 2) + field_bytes(3, reservation) + field_bytes(4, limit) + field_varint(5, 100))
write("transport_relay_message", "hop_refused", field_varint(1, 2) + field_varint(5, 200))
write("transport_relay_message", "stop_connect", field_varint(1, 0) + field_bytes(2, peer) + field_bytes(3, limit))
write("transport_relay_message", "stop_status", field_varint(1, 1) + field_varint(4, 100))
write("transport_relay_message", "long_varint", b"\xff" * 10 + b"\x01")


# --- The certificate's signed key extension (DER) ------------------------
def der(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + value


ed_key = field_varint(1, 1) + field_bytes(2, bytes(range(32)))
signature = bytes(range(64))
write("transport_signed_key", "ed25519", der(0x30, der(0x04, ed_key) + der(0x04, signature)))
write("transport_signed_key", "public_key_only", ed_key)
write("transport_signed_key", "rsa_type", der(0x30, der(0x04, field_varint(1, 0) + field_bytes(2, b"\x30\x00")) +
                                                   der(0x04, signature)))
write("transport_signed_key", "long_form_length", der(0x30, der(0x04, ed_key) + der(0x04, bytes(200))))
write("transport_signed_key", "trailing_bytes", der(0x30, der(0x04, ed_key) + der(0x04, signature)) + b"\x00")


# --- Inputs whose first byte picks the reader ----------------------------
def picked(target, name, selector, text):
    write(target, name, bytes([selector]) + (text.encode() if isinstance(text, str) else text))


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


peer = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"
installation = "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW"
ticket = ('{"expires_at":"2025-01-01T00:10:00Z","installation_id":"%s","issued_at":"2025-01-01T00:00:00Z",'
          '"nonce":"00112233445566778899aabbccddeeff","peer_id":"%s"}' % (installation, peer))
lease = ('{"audit_epoch":7,"can_consume":true,"can_host":true,"challenge_id":"ch-1",'
         '"expires_at":"2025-01-01T01:00:00Z","installation_id":"%s","issued_at":"2025-01-01T00:00:00Z",'
         '"lease_expires_at":"2025-01-01T01:00:00Z",'
         '"model_profile_id":"cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4",'
         '"nonce":"n-1","peer_id":"%s","slots":4,"verified_capacity":"gpu_mid"}' % (installation, peer))
sig = bytes(range(64))
picked("eligibility_tokens", "ticket", 0, b64url(ticket.encode()) + "." + b64url(sig))
picked("eligibility_tokens", "ticket_wrong_ttl", 0,
       b64url(ticket.replace("00:10:00Z", "00:10:01Z").encode()) + "." + b64url(sig))
picked("eligibility_tokens", "lease_token", 1, b64url(lease.encode()) + "." + b64url(sig))
picked("eligibility_tokens", "lease_token_padded", 1, base64.urlsafe_b64encode(lease.encode()).decode() + "." +
       b64url(sig))
picked("eligibility_tokens", "lease_payload", 2, lease)
picked("eligibility_tokens", "lease_payload_float_slots", 2, lease.replace('"slots":4', '"slots":4.0'))

picked("identity_codecs", "base58", 0, "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW")
picked("identity_codecs", "base58_leading_ones", 0, "11112")
picked("identity_codecs", "base64", 1, "aGVsbG8gd29ybGQ=")
picked("identity_codecs", "base64_url", 1, "-_-_aGk")
picked("identity_codecs", "peer_id", 2, peer)
picked("identity_codecs", "rfc3339", 3, "2025-01-01T00:10:00Z")
picked("identity_codecs", "rfc3339_offset_fraction", 3, "2024-02-29T23:59:59.123456+05:30")
picked("identity_codecs", "rfc3339_leap_second", 3, "2016-12-31T23:59:60Z")

key_line = base64.b64encode(b"Ed" + bytes(range(8)) + bytes(range(32))).decode()
sig_line = base64.b64encode(b"ED" + bytes(range(8)) + bytes(range(64))).decode()
global_sig = base64.b64encode(bytes(range(64))).decode()
picked("desktop_update_manifest", "manifest", 0,
       '{"notes":["Faster start"],"signature":"c2ln","url":"https://dl.example/corvandel-0.3.0.zip",'
       '"version":"0.3.0"}')
picked("desktop_update_manifest", "manifest_duplicate", 0,
       '{"version":"0.3.0","version":"0.4.0","url":"https://dl.example/x.zip","signature":"s"}')
picked("desktop_update_manifest", "signature", 1,
       "untrusted comment: signature from minisign secret key\n" + sig_line + "\n"
       "trusted comment: timestamp:1767225600\tfile:corvandel-0.3.0.zip\tversion:0.3.0\n" + global_sig + "\n")
picked("desktop_update_manifest", "public_key", 1, "untrusted comment: minisign public key 0706050403020100\n" +
       key_line + "\n")
picked("desktop_update_manifest", "version", 2, "1.2.3-rc.1+build.5")
picked("desktop_update_manifest", "version_leading_zero", 2, "01.2.3")
picked("desktop_update_manifest", "config", 3,
       '{"allow_content_carriage":false,"allow_swarm_pairing":true,"assistant_enabled":false,'
       '"preset":"balanced","tracker":"https://hub.example.net"}')
picked("desktop_update_manifest", "config_blank_tracker", 3, '{"tracker":"  "}')

# The first byte splits the body in two pieces.
picked("node_cloud_stream", "two_deltas", 17,
       'data: {"choices":[{"delta":{"content":"Hel"},"index":0}]}\n\n'
       'data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop","index":0}]}\n\n'
       'data: [DONE]\n\n')
picked("node_cloud_stream", "crlf_and_comment", 3,
       ': keep-alive\r\n\r\ndata: {"choices":[{"delta":{"role":"assistant"},"index":0}]}\r\n\r\n'
       'event: error\r\ndata: {"error":{"message":"rate limited"}}\r\n\r\n')
picked("node_cloud_stream", "multi_line_data", 40,
       'data: {"choices":\ndata: [{"delta":{"content":"x"}}]}\n\ndata: [DONE]\n\n')

picked("runtime_stream_chunk", "two_chunks", 30,
       'data: {"content":"hi","stop":false,"completion_probabilities":[{"id":7,"token":"hi","bytes":[104,105],'
       '"logprob":-0.1}]}\n\n'
       'data: {"content":"","stop":true,"stop_type":"eos","timings":{"predicted_n":2,"predicted_ms":10.5,'
       '"prompt_n":3,"prompt_ms":4.0}}\n\n')
picked("runtime_stream_chunk", "error_event", 5, 'error: {"code":500,"message":"slot unavailable"}\n\n')
write("runtime_stream_chunk", "completion_answer",
      b'{"content":"Hello","stop":true,"tokens_predicted":1,"tokens_evaluated":4,"stop_type":"limit"}')
write("runtime_stream_chunk", "models_answer",
      b'{"object":"list","data":[{"id":"model.gguf","object":"model","meta":{"n_ctx_train":4096}}]}')
write("runtime_stream_chunk", "tokenize_answer", b'{"tokens":[{"id":1,"piece":"<s>"},{"id":7,"piece":[104,105]}]}')


# --- Release archives ------------------------------------------------------
import io
import stat
import zipfile


def archive(entries, method=zipfile.ZIP_DEFLATED):
    """entries: (name, bytes, mode); a mode with S_IFLNK makes a link."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, content, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3  # unix: the mode is in the external attributes
            info.external_attr = mode << 16
            info.compress_type = method
            z.writestr(info, content)
    return out.getvalue()


exe = stat.S_IFREG | 0o755
plain = stat.S_IFREG | 0o644
folder = stat.S_IFDIR | 0o755
link = stat.S_IFLNK | 0o777
release = [
    ("corvandel", b"\x7fELF" + bytes(60), exe),
    ("engine/", b"", folder),
    ("engine/llama-server", b"\x7fELF" + bytes(28), exe),
    ("engine/libllama.so", b"\x7fELF" + bytes(12), plain),
    ("engine/libllama.so.1", b"libllama.so", link),
    ("release-pins.json", b'{"linux-x86_64":{"llama-server":"' + b"0" * 64 + b'"}}', plain),
]
write("desktop_update_entries", "release", archive(release))
write("desktop_update_entries", "release_stored", archive(release, zipfile.ZIP_STORED))
write("desktop_update_entries", "dot_dot", archive([("engine/../../outside.txt", b"x", plain)]))
write("desktop_update_entries", "absolute", archive([("/tmp/outside.txt", b"x", plain)]))
write("desktop_update_entries", "link_out", archive([("engine/out", b"../../outside", link)]))
write("desktop_update_entries", "link_chain", archive([
    ("engine/", b"", folder),
    ("engine/up", b"..", link),
    ("esc", b"engine/up/..", link),
    ("esc_outside", b"engine/up/../outside/keep.txt", link),
]))
# About a thousand to one: 4 MiB of zeros in a few kilobytes.
write("desktop_update_entries", "zeros", archive([("zeros.bin", bytes(4 << 20), plain)]))


def announce(zip_bytes, size):
    """The archive with its entry's size fields saying `size` bytes."""
    b = bytearray(zip_bytes)
    local = b.find(b"PK\x03\x04")
    struct.pack_into("<I", b, local + 22, size & 0xFFFFFFFF)
    central = b.find(b"PK\x01\x02")
    struct.pack_into("<I", b, central + 24, size & 0xFFFFFFFF)
    return bytes(b)


write("desktop_update_entries", "announces_3gib", announce(archive([("big.bin", b"tiny", plain)]), 3 << 30))
write("desktop_update_entries", "announces_less",
      announce(archive([("short.bin", b"longer than announced", plain)]), 4))


# --- Hub answers: two bytes of HTTP status, then the body ------------------
def status_body(target, name, status, body):
    write(target, name, struct.pack(">H", status - 100) + body.encode())


heartbeat = ('{"leaseExpiresAt":"2026-01-01T01:00:00Z","relayTicket":"%s","relayAddr":'
             '"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/%s","suspendedUntilAt":null,"notices":[],"standing":null}'
             % (b64url(ticket.encode()) + "." + b64url(sig), peer))
status_body("tracker_api_hub_answer", "heartbeat", 200, heartbeat)
status_body("tracker_api_hub_answer", "lease_issued", 201, '{"leaseId":"lease-1","token":"%s"}' %
            (b64url(lease.encode()) + "." + b64url(sig)))
status_body("tracker_api_hub_answer", "api_error", 403,
            '{"error":{"code":"device_suspended","message":"suspended until review","retryable":false}}')
status_body("tracker_api_hub_answer", "plain_error", 502, "<html>Bad gateway</html>")
status_body("tracker_api_hub_answer", "error_not_object", 429, '{"error":"slow down"}')
status_body("tracker_api_hub_answer", "trailing_text", 200, '{"leaseExpiresAt":"x"} {}')
status_body("tracker_api_hub_answer", "session_token", 200, '{"token":"session-1"}')
status_body("tracker_api_hub_answer", "token_not_string", 200, '{"token":["session-1"],"leaseId":7}')
status_body("tracker_api_hub_answer", "registered", 201, '{"leaseId":"lease-2","expiresAt":"2026-01-01T00:00:00Z"}')


# --- The page's command arguments (first byte: the command in the table's
# order, plus 128 for a bytes payload) ---------------------------------------
picked("desktop_command_arguments", "send_chat", 16, '{"message":"hi","maxTokens":64,"temperature":0.7}')
picked("desktop_command_arguments", "send_chat_nulls", 16, '{"message":"hi","maxTokens":null,"temperature":null}')
picked("desktop_command_arguments", "send_chat_too_many", 16, '{"message":"hi","maxTokens":4294967296}')
picked("desktop_command_arguments", "set_cloud_key", 10, '{"provider":"openai","key":"sk-test"}')
picked("desktop_command_arguments", "set_hosting_text", 9, '{"on":"true"}')
picked("desktop_command_arguments", "request_model", 25, '{"payload":{"hfRepo":"owner/name","quantBits":4}}')
picked("desktop_command_arguments", "not_object", 11, '["url"]')
picked("desktop_command_arguments", "bytes", 128 + 13, "")
picked("desktop_command_arguments", "no_args", 0, "{}")


# --- The desktop's chat event stream (first byte: where to split) ---------
def chunk(obj):
    return "data: " + obj + "\n\n"


picked("desktop_chat_event_stream", "reply", 40,
       chunk('{"choices":[{"delta":{"role":"assistant"},"index":0}]}') +
       chunk('{"choices":[{"delta":{"content":"Hello"},"index":0}]}') +
       chunk('{"choices":[{"delta":{"content":" there"},"index":0}],"usage":{"completion_tokens":2}}') +
       "data: [DONE]\n\n")
picked("desktop_chat_event_stream", "error", 7,
       chunk('{"error":{"code":"no_capacity","message":"no peer can serve this model"}}') +
       chunk('{"choices":[{"delta":{"content":"never read"}}]}'))
picked("desktop_chat_event_stream", "crlf_lines", 12,
       'data: {"choices":[{"delta":{"content":"a"}}]}\r\n\n'
       'data: {"choices":[{"delta":{"content":"b"}}]}\r\n\r\n')
picked("desktop_chat_event_stream", "usage_kinds", 3,
       chunk('{"usage":{"completion_tokens":-1}}') + chunk('{"usage":{"completion_tokens":2.5}}') +
       chunk('{"usage":{"completion_tokens":18446744073709551615}}') + 'data: {"choices":[')


# --- Texts another node's model wrote (first byte: role of the last turn) --
picked("desktop_peer_texts", "confirmed", 1, "VERDICT: CONFIRMED\nThe reply is right.")
picked("desktop_peer_texts", "disagree", 1, "  verdict: disagree \u2014 Disagree: the capital is Canberra\n")
picked("desktop_peer_texts", "late_verdict", 0, "Let me check.\n\nVerdict: confirmed")
picked("desktop_peer_texts", "english_question", 1, "What is the tallest mountain, please?")
picked("desktop_peer_texts", "greek_final_sigma", 1, "\u03a0\u03ce\u03c2 \u03b5\u03af\u03c3\u03b1\u03b9; how are you")
picked("desktop_peer_texts", "invalid_utf8", 1, b"tell me \xff\xfe the ")


# --- Release manifest reading is in desktop_update_manifest; the page ------
# --- arguments (first byte picks the check) --------------------------------
request = ('{"hf_repo":"owner/tiny-model-GGUF","hf_revision":"' + "a" * 40 + '","artifact_path":'
           '"tiny-model.Q4_K_M.gguf","artifact_sha256":"' + "0123456789abcdef" * 4 + '","artifact_bytes":'
           '668788096,"quant_method":"q4_k_m","quant_bits":4,"display_name":"Tiny model Q4_K_M"}')
picked("desktop_page_arguments", "model_request", 0, request)
picked("desktop_page_arguments", "model_request_fraction", 0, request.replace("668788096", "6.5e8"))
picked("desktop_page_arguments", "model_request_dot_dot", 0, request.replace("owner/tiny-model-GGUF", "../x"))
picked("desktop_page_arguments", "approval", 1, "  https://hub.example.net/verify?code=ABCD-1234 ")
picked("desktop_page_arguments", "approval_lookalike", 1, "https://hub.example.net.evil.example/verify")
picked("desktop_page_arguments", "tracker", 2, "\u3000https://hub.example.net///\n")
picked("desktop_page_arguments", "tracker_userinfo", 2, "http://user:pw@127.0.0.1:8080/")
picked("desktop_page_arguments", "tracker_scheme", 2, "HTTPS://hub.example.net")
picked("desktop_page_arguments", "search", 3, "  llama 3 8b instruct gguf  ")
picked("desktop_page_arguments", "search_long", 3, "\u00e9" * 101)
picked("desktop_page_arguments", "repo", 4, "TheOrg/Some-Model_v1.5-GGUF")
picked("desktop_page_arguments", "repo_dot", 4, "owner/..")


# --- Local files (first byte picks the reader) ----------------------------
picked("desktop_local_files", "cloud_key", 0, '{"provider":"deepseek","api_key":"sk-0123456789abcdef"}')
picked("desktop_local_files", "cloud_key_unknown_member", 0,
       '{"api_key":" key with spaces ","note":1,"provider":"openrouter"}')
picked("desktop_local_files", "cloud_key_repeated", 0, '{"provider":"deepseek","provider":"openrouter","api_key":"k"}')


def sealed(plain):
    """The sealed form with the secret and machine id the target makes."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"0123456789abcdef0123456789abcdef",
               info=b"corvandel cloud_key.json at rest").derive(b"\x5a" * 32)
    nonce = bytes(range(12))
    body = AESGCM(key).encrypt(nonce, plain, b"cvn-protected/1\n")
    return "cvn-protected/1\n" + base64.b64encode(nonce + body).decode() + "\n"


try:
    picked("desktop_local_files", "sealed_cloud_key", 1,
           sealed(b'{"provider":"openrouter","api_key":"sk-or-v1-0123456789"}'))
except ImportError:
    pass
picked("desktop_local_files", "sealed_garbage", 1, "cvn-protected/1\n" + base64.b64encode(bytes(40)).decode() + "\n")
picked("desktop_local_files", "sealed_short", 1, "cvn-protected/1\nAAAA\n")
picked("desktop_local_files", "family_pin", 2, "151644 8948 198 2610 525 264 10950 17847 13\n")
picked("desktop_local_files", "family_pin_plus_zeros", 2, "\u00a0+007\t4294967295\u2029")
picked("desktop_local_files", "family_pin_overflow", 2, "4294967296")
picked("desktop_local_files", "relay_addr", 3,
       "# relay for this node\n\n  /ip4/127.0.0.1/udp/4001/quic-v1/p2p/%s\r\n" % peer)
picked("desktop_local_files", "relay_addr_only_comments", 3, "# none\r\n   \n#x")
