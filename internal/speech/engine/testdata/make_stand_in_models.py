#!/usr/bin/python3
"""Writes tiny stand-in models that the real speech engine loads, for the speech tests.

Usage: /usr/bin/python3 make_stand_in_models.py OUT_DIR

Each graph carries the metadata, inputs and outputs the engine reads for its model family,
ignores the audio and produces a fixed, known answer, so a test can tell whether our
configuration structs reached the engine intact. The layout under OUT_DIR is that of a model
root:

  asr/model.int8.onnx, asr/tokens.txt          recogniser (SenseVoice family)
      always decodes to "hello world fake model" with <|en|>, <|HAPPY|>, <|Speech|>; a language
      other than auto wins over <|en|>; with inverse text normalisation on it reads
      "hello world, fake model".
  guard/model.int8.onnx, guard/class_labels_indices.csv
      tagger (CED family) scoring Speech 0.9, "Male speech, man speaking" 0.6, Vehicle 0.2,
      Music 0.05, Dog 0.01, Silence 0.001 whatever it hears.
  music/guard/...                              the same labels, scored as music only.
  tts/model.onnx, tts/lexicon.txt, tts/tokens.txt
      voice (VITS family): 256 samples per token scaled by length_scale, a 0.5 sine at
      440 Hz * (speaker + 1), 16 kHz.
  broken/sense_voice_no_itn.onnx               recogniser lacking a required metadata key.
  broken/class_labels_short.csv                label file with one row fewer than the tagger.
  broken/sense_voice_huge_vocab.onnx           recogniser claiming a vocabulary no tokens file has.

Run with Debian's own python3: it has python3-onnx.
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = [h.make_opsetid("", 13)]


def const(name, array):
    return nh.from_array(np.asarray(array), name)


def save(model, path, metadata):
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    model.ir_version = 7
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# ---- recogniser -------------------------------------------------------------------------------

ASR_TOKENS = ["<unk>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>",
              "<|nospeech|>", "<|HAPPY|>", "<|SAD|>", "<|NEUTRAL|>", "<|Speech|>", "<|BGM|>",
              "<|withitn|>", "<|woitn|>", "hello", "\u2581world", "\u2581fake", "\u2581model", ","]


def sense_voice(path, with_itn=True, vocab_size=None):
    vocab = len(ASR_TOKENS)
    feat = 560  # 80 mel bins stacked over a low-frame-rate window of 7
    # Frame by frame: language, emotion, event, ITN slot, then the words with blanks between
    # them and one repeated word that the decoder must collapse.
    script = [4, 9, 12, None, 16, 0, 17, 17, 0, 18, 0, 19]
    k = len(script)
    pattern = np.zeros((1, k, vocab), np.float32)
    for i, tok in enumerate(script):
        pattern[0, i, 0] = 1.0
        if tok is not None and tok != 0:
            pattern[0, i, tok] = 5.0
    sel0 = np.zeros((1, k, 1), np.float32)
    sel0[0, 0, 0] = 1.0
    sel3 = np.zeros((1, k, 1), np.float32)
    sel3[0, 3, 0] = 1.0
    mask = np.ones((vocab,), np.float32)
    mask[0] = 0.0  # the auto language id is the blank id: never boost the blank
    blank_row = np.zeros((1, 1, vocab), np.float32)
    blank_row[0, 0, 0] = 1.0
    # With inverse text normalisation a comma appears after "world" (frame 8), as a real model
    # punctuates its output.
    comma = np.zeros((1, k, vocab), np.float32)
    comma[0, 8, 20] = 10.0

    inits = [
        const("pattern", pattern), const("sel0", sel0), const("sel3", sel3),
        const("mask", mask), const("blank_row", blank_row),
        const("ids", np.arange(vocab, dtype=np.int32).reshape(1, vocab)),
        const("comma", comma), const("itn_id", np.array([14], np.int32)),
        const("ax12", np.array([1, 2], np.int64)),
        const("ten", np.array(10.0, np.float32)),
        const("ax1", np.array([1], np.int64)),
        const("i0", np.array([0], np.int64)), const("i1", np.array([1], np.int64)),
        const("i2", np.array([2], np.int64)), const("four", np.array([4], np.int64)),
        const("K", np.array([k], np.int64)), const("Vv", np.array([vocab], np.int64)),
    ]
    nodes = [
        # one-hot boosts [N, 1, V] from the language and text-normalisation ids
        h.make_node("Unsqueeze", ["language", "ax1"], ["lang2"]),
        h.make_node("Equal", ["lang2", "ids"], ["lang_eq"]),
        h.make_node("Cast", ["lang_eq"], ["lang_f"], to=TP.FLOAT),
        h.make_node("Mul", ["lang_f", "mask"], ["lang_m"]),
        h.make_node("Mul", ["lang_m", "ten"], ["lang_b"]),
        h.make_node("Unsqueeze", ["lang_b", "ax1"], ["lang_b3"]),
        h.make_node("Mul", ["lang_b3", "sel0"], ["boost_lang"]),
        h.make_node("Unsqueeze", ["text_norm", "ax1"], ["tn2"]),
        h.make_node("Equal", ["tn2", "ids"], ["tn_eq"]),
        h.make_node("Cast", ["tn_eq"], ["tn_f"], to=TP.FLOAT),
        h.make_node("Mul", ["tn_f", "ten"], ["tn_b"]),
        h.make_node("Unsqueeze", ["tn_b", "ax1"], ["tn_b3"]),
        h.make_node("Mul", ["tn_b3", "sel3"], ["boost_tn"]),
        h.make_node("Add", ["pattern", "boost_lang"], ["p1"]),
        h.make_node("Add", ["p1", "boost_tn"], ["p2"]),
        h.make_node("Equal", ["text_norm", "itn_id"], ["itn_on"]),
        h.make_node("Cast", ["itn_on"], ["itn_f"], to=TP.FLOAT),
        h.make_node("Unsqueeze", ["itn_f", "ax12"], ["itn3"]),
        h.make_node("Mul", ["itn3", "comma"], ["boost_comma"]),
        h.make_node("Add", ["p2", "boost_comma"], ["head"]),
        # pad with blank frames and cut to exactly T + 4 frames, whatever T and N are
        h.make_node("Shape", ["x"], ["xs"]),
        h.make_node("Slice", ["xs", "i1", "i2"], ["T"]),
        h.make_node("Add", ["T", "four"], ["L"]),
        h.make_node("Sub", ["L", "K"], ["r0"]),
        h.make_node("Max", ["r0", "i0"], ["r"]),
        h.make_node("Slice", ["xs", "i0", "i1"], ["Nb"]),
        h.make_node("Concat", ["Nb", "r", "Vv"], ["eshape"], axis=0),
        h.make_node("Expand", ["blank_row", "eshape"], ["tail"]),
        h.make_node("Concat", ["head", "tail"], ["full"], axis=1),
        h.make_node("Slice", ["full", "i0", "L", "i1"], ["logits"]),
    ]
    graph = h.make_graph(
        nodes, "stand_in_sense_voice",
        [h.make_tensor_value_info("x", TP.FLOAT, ["N", "T", feat]),
         h.make_tensor_value_info("x_length", TP.INT32, ["N"]),
         h.make_tensor_value_info("language", TP.INT32, ["N"]),
         h.make_tensor_value_info("text_norm", TP.INT32, ["N"])],
        [h.make_tensor_value_info("logits", TP.FLOAT, ["N", "L", vocab])],
        initializer=inits)
    metadata = {
        "model_type": "sense_voice_ctc", "comment": "stand-in", "vocab_size": vocab,
        "blank_id": 0, "lfr_window_size": 7, "lfr_window_shift": 6, "normalize_samples": 0,
        "neg_mean": ",".join(["0"] * feat), "inv_stddev": ",".join(["1"] * feat),
        "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 5, "lang_ja": 6, "lang_ko": 7,
        "lang_nospeech": 8, "with_itn": 14, "without_itn": 15,
    }
    if not with_itn:
        del metadata["with_itn"]
    if vocab_size is not None:
        metadata["vocab_size"] = vocab_size
    save(h.make_model(graph, opset_imports=OPSET), path, metadata)


def asr_tokens():
    return "".join(f"{t} {i}\n" for i, t in enumerate(ASR_TOKENS))


# ---- tagger -----------------------------------------------------------------------------------

CED_LABELS = ["Speech", "Music", "Dog", "Vehicle", "Male speech, man speaking", "Silence"]
CED_MIDS = ["/m/09x0r", "/m/04rlf", "/m/0bt9lr", "/m/07yv9", "/m/05zppz", "/m/028v0c"]


def ced(path, scores):
    classes = len(scores)
    inits = [
        const("scores", np.asarray(scores, np.float32).reshape(1, classes)),
        const("i0", np.array([0], np.int64)), const("i1", np.array([1], np.int64)),
        const("Cv", np.array([classes], np.int64)),
    ]
    nodes = [
        h.make_node("Shape", ["feats"], ["fs"]),
        h.make_node("Slice", ["fs", "i0", "i1"], ["N"]),
        h.make_node("Concat", ["N", "Cv"], ["oshape"], axis=0),
        h.make_node("Expand", ["scores", "oshape"], ["probs"]),
    ]
    graph = h.make_graph(
        nodes, "stand_in_ced",
        [h.make_tensor_value_info("feats", TP.FLOAT, ["N", 64, "T"])],
        [h.make_tensor_value_info("probs", TP.FLOAT, ["N", classes])],
        initializer=inits)
    save(h.make_model(graph, opset_imports=OPSET), path, {})


def ced_labels(rows):
    lines = ["index,mid,display_name"]
    lines += [f'{i},{CED_MIDS[i]},"{CED_LABELS[i]}"' for i in range(rows)]
    return "\n".join(lines) + "\n"


# ---- voice ------------------------------------------------------------------------------------

def vits(path):
    inits = [
        const("hop", np.array([256.0], np.float32)),
        const("zero", np.array(0.0, np.float32)), const("onef", np.array(1.0, np.float32)),
        const("one64", np.array([1], np.int64)),
        const("w", np.array([2.0 * math.pi * 440.0 / 16000.0], np.float32)),
        const("amp", np.array([0.5], np.float32)),
        const("ax0", np.array([0], np.int64)), const("ax01", np.array([0, 1], np.int64)),
    ]
    nodes = [
        h.make_node("Cast", ["x_length"], ["Lf"], to=TP.FLOAT),
        h.make_node("Mul", ["Lf", "hop"], ["a"]),
        h.make_node("Mul", ["a", "length_scale"], ["b"]),
        h.make_node("Floor", ["b"], ["bf"]),
        h.make_node("Squeeze", ["bf", "ax0"], ["S"]),
        h.make_node("Range", ["zero", "S", "onef"], ["n"]),
        h.make_node("Add", ["sid", "one64"], ["sid1"]),
        h.make_node("Cast", ["sid1"], ["sidf"], to=TP.FLOAT),
        h.make_node("Mul", ["w", "sidf"], ["wk"]),
        h.make_node("Mul", ["n", "wk"], ["ph"]),
        h.make_node("Sin", ["ph"], ["s"]),
        h.make_node("Mul", ["s", "amp"], ["s2"]),
        h.make_node("Unsqueeze", ["s2", "ax01"], ["y"]),
    ]
    graph = h.make_graph(
        nodes, "stand_in_vits",
        [h.make_tensor_value_info("x", TP.INT64, [1, "L"]),
         h.make_tensor_value_info("x_length", TP.INT64, [1]),
         h.make_tensor_value_info("noise_scale", TP.FLOAT, [1]),
         h.make_tensor_value_info("length_scale", TP.FLOAT, [1]),
         h.make_tensor_value_info("noise_scale_w", TP.FLOAT, [1]),
         h.make_tensor_value_info("sid", TP.INT64, [1])],
        [h.make_tensor_value_info("y", TP.FLOAT, [1, 1, "S"])],
        initializer=inits)
    metadata = {
        "model_type": "vits", "comment": "stand-in", "language": "English",
        "sample_rate": 16000, "add_blank": 0, "n_speakers": 2,
        "punctuation": "; : , . ! ? \u00a1 \u00bf \u2014 \u2026 \" \u00ab \u00bb \u201c \u201d",
    }
    save(h.make_model(graph, opset_imports=OPSET), path, metadata)


def vits_tokens():
    symbols = ["_", " ", ",", ".", "!", "?"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    # The space token is written as a line holding only its id.
    return "".join(f"{s} {i}\n" if s != " " else f"  {i}\n" for i, s in enumerate(symbols))


def vits_lexicon():
    words = ["hello", "world", "fake", "model", "two"]
    return "".join(f"{w} {' '.join(w)}\n" for w in words)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_stand_in_models.py OUT_DIR")
    out = sys.argv[1]
    sense_voice(os.path.join(out, "asr", "model.int8.onnx"))
    write(os.path.join(out, "asr", "tokens.txt"), asr_tokens())
    ced(os.path.join(out, "guard", "model.int8.onnx"), [0.9, 0.05, 0.01, 0.2, 0.6, 0.001])
    write(os.path.join(out, "guard", "class_labels_indices.csv"), ced_labels(6))
    ced(os.path.join(out, "music", "guard", "model.int8.onnx"), [0.0, 0.95, 0.01, 0.02, 0.0, 0.001])
    write(os.path.join(out, "music", "guard", "class_labels_indices.csv"), ced_labels(6))
    vits(os.path.join(out, "tts", "model.onnx"))
    write(os.path.join(out, "tts", "tokens.txt"), vits_tokens())
    write(os.path.join(out, "tts", "lexicon.txt"), vits_lexicon())
    sense_voice(os.path.join(out, "broken", "sense_voice_no_itn.onnx"), with_itn=False)
    write(os.path.join(out, "broken", "class_labels_short.csv"), ced_labels(5))
    sense_voice(os.path.join(out, "broken", "sense_voice_huge_vocab.onnx"),
                vocab_size=99999999999999)


if __name__ == "__main__":
    main()
