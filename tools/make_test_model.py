#!/usr/bin/env python3
"""Writes the synthetic Parakeet TDT transducer that the tests decode.

No real speech model can be fetched in the build, so the tests use this tiny,
hand-wired network instead. It has the file names, the input and output
layout, the metadata and the token table of a NeMo TDT transducer as
exported for sherpa-onnx, and it "recognises" tone bursts: a steady sine
burst inside one of the frequency bands of WORDS yields that band's token,
once, at the encoder frame where the burst starts, with a TDT duration that
follows the burst's length. Silence and broadband noise yield nothing.

How the encoder decides, per 10 ms feature frame (log-mel, 80 bins):
  * the share of the frame's mel energy that lies in each band; a band
    "sounds" when it holds most of the energy (so white noise, whose energy
    is spread over all bins, never does) and the frame is not silent;
  * eight feature frames make one encoder frame (80 ms), shifted by two
    feature frames so that a burst starting on a multiple of 80 ms lands on
    exactly that encoder frame;
  * a token fires on the first encoder frame where its band sounds, and its
    duration is the burst's sounding length in encoder frames (1..8).
The decoder and joiner only pass these decisions through. Like a real
encoder, this one fails on an input without feature frames.

Deterministic: the same arguments always give byte-identical files.

Usage: make_test_model.py OUTPUT_DIR [--broken-variants DIR]
Writes OUTPUT_DIR/{encoder,decoder,joiner}.int8.onnx and tokens.txt (the
directory is created) and, when asked, the broken models of BROKEN_VARIANTS.
"""

import argparse
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# (token, tone frequency in Hz, first mel bin, last mel bin) of each band.
# Pieces starting with U+2581 begin a word; the others continue one.
WORDS = [
    ("\u2581hello", 500.0, 9, 16),
    ("\u2581world", 750.0, 17, 24),
    ("\u2581good", 1100.0, 25, 33),
    ("\u2581morning", 1550.0, 34, 42),
    ("\u2581vantrel", 2150.0, 43, 51),
    ("\u2581subtitles", 2950.0, 52, 59),
    ("s", 4000.0, 60, 67),
    (".", 5400.0, 68, 73),
    (",", 6600.0, 74, 79),
]

FEATURE_DIM = 80
SUBSAMPLING = 8
# Feature frames added before the first one so that encoder frame j covers
# feature frames 8j-2 .. 8j+5: their windows centre on 80j-15 .. 80j+55 ms.
LEAD_FRAMES = 2
# TDT durations 0..8 encoder frames (0 is never chosen).
NUM_DURATIONS = 9
PRED_RNN_LAYERS = 1
PRED_HIDDEN = 8
OPSET = 17

# A band sounds when it holds more than about half of the frame's energy...
BAND_SHARE_LOG_THRESHOLD = float(np.log(0.5))
BAND_SHARE_GAIN = 10.0
# ...and the frame's total log-mel energy is above this (digital silence is
# about -11.5: 80 bins at the log floor).
ENERGY_LOG_THRESHOLD = -9.0
ENERGY_GAIN = 2.0
TOKEN_SCORE = 10.0
BLANK_SCORE = 5.0
TINY = 1e-20


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def band_matrix(words):
    m = np.zeros((FEATURE_DIM, len(words)), dtype=np.float32)
    for column, (_, _, first, last) in enumerate(words):
        m[first:last + 1, column] = 1.0
    return m


def make_encoder(words, vocab_size, metadata_changes=None):
    w = len(words)
    nodes = [
        const("band_matrix", band_matrix(words)),
        const("tiny", np.float32(TINY)),
        const("share_threshold", np.float32(BAND_SHARE_LOG_THRESHOLD)),
        const("share_gain", np.float32(BAND_SHARE_GAIN)),
        const("energy_threshold", np.float32(ENERGY_LOG_THRESHOLD)),
        const("energy_gain", np.float32(ENERGY_GAIN)),
        const("zero", np.float32(0.0)),
        const("one", np.float32(1.0)),
        const("axis_bins", np.array([2], dtype=np.int64)),
        const("axis_bands", np.array([1], dtype=np.int64)),
        const("axis_pool", np.array([3], dtype=np.int64)),
        const("lead", np.array(LEAD_FRAMES, dtype=np.int64)),
        const("sub", np.array(SUBSAMPLING, dtype=np.int64)),
        const("sub_minus_one", np.array(SUBSAMPLING - 1, dtype=np.int64)),
        const("zero_i", np.array([0], dtype=np.int64)),
        const("idx2", np.array([2], dtype=np.int64)),
        const("pool_shape", np.array([0, 0, -1, SUBSAMPLING], dtype=np.int64)),
        const("token_score", np.float32(TOKEN_SCORE)),
        const("blank_score", np.float32(BLANK_SCORE)),
        const("max_duration", np.float32(NUM_DURATIONS - 1)),
        const("durations", np.arange(NUM_DURATIONS, dtype=np.float32).reshape(1, NUM_DURATIONS, 1)),
        # Mel energies per frame, then each band's share of the frame's total.
        helper.make_node("Exp", ["audio_signal"], ["energy"]),
        helper.make_node("Transpose", ["energy"], ["energy_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["energy_t", "band_matrix"], ["band_energy"]),
        helper.make_node("ReduceSum", ["energy_t", "axis_bins"], ["total_energy"], keepdims=1),
        helper.make_node("Add", ["band_energy", "tiny"], ["band_energy_f"]),
        helper.make_node("Add", ["total_energy", "tiny"], ["total_energy_f"]),
        helper.make_node("Log", ["band_energy_f"], ["band_log"]),
        helper.make_node("Log", ["total_energy_f"], ["total_log"]),
        helper.make_node("Sub", ["band_log", "total_log"], ["share_log"]),
        helper.make_node("Sub", ["share_log", "share_threshold"], ["share_margin"]),
        helper.make_node("Mul", ["share_margin", "share_gain"], ["share_scaled"]),
        helper.make_node("Clip", ["share_scaled", "zero", "one"], ["share_on"]),
        helper.make_node("Sub", ["total_log", "energy_threshold"], ["energy_margin"]),
        helper.make_node("Mul", ["energy_margin", "energy_gain"], ["energy_scaled"]),
        helper.make_node("Clip", ["energy_scaled", "zero", "one"], ["energy_on"]),
        helper.make_node("Mul", ["share_on", "energy_on"], ["sounding_t"]),
        helper.make_node("Transpose", ["sounding_t"], ["sounding"], perm=[0, 2, 1]),  # (B, W, T)
        # Group feature frames by eight, LEAD_FRAMES zeros first, zeros after.
        helper.make_node("Shape", ["audio_signal"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "idx2"], ["num_frames"], axis=0),  # (1,)
        helper.make_node("Add", ["num_frames", "lead"], ["led_frames"]),
        helper.make_node("Add", ["led_frames", "sub_minus_one"], ["led_round"]),
        helper.make_node("Div", ["led_round", "sub"], ["num_out"]),  # (1,)
        helper.make_node("Mul", ["num_out", "sub"], ["padded_frames"]),
        helper.make_node("Sub", ["padded_frames", "led_frames"], ["tail"]),
        const("one_shape", np.array([1], dtype=np.int64)),
        helper.make_node("Reshape", ["lead", "one_shape"], ["lead_1"]),
        helper.make_node("Concat", ["zero_i", "zero_i", "lead_1", "zero_i", "zero_i", "tail"], ["pads"], axis=0),
        helper.make_node("Pad", ["sounding", "pads", "zero"], ["sounding_padded"], mode="constant"),
        helper.make_node("Reshape", ["sounding_padded", "pool_shape"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["active"], axes=[3], keepdims=0),  # (B, W, T')
        helper.make_node("ReduceMean", ["grouped"], ["fraction"], axes=[3], keepdims=0),
        # Onset: sounding now, silent in the previous encoder frame.
        const("prev_pads", np.array([0, 0, 1, 0, 0, 0], dtype=np.int64)),
        const("slice_start0", np.array([0], dtype=np.int64)),
        const("slice_end_m1", np.array([-1], dtype=np.int64)),
        helper.make_node("Pad", ["active", "prev_pads", "zero"], ["active_shifted"], mode="constant"),
        helper.make_node("Slice", ["active_shifted", "slice_start0", "slice_end_m1", "idx2"], ["active_prev"]),
        helper.make_node("Sub", ["one", "active_prev"], ["was_silent"]),
        helper.make_node("Mul", ["active", "was_silent"], ["onset"]),
    ]
    # Sounding length from each frame on: the fractions of the unbroken run of
    # active frames that starts there, at most NUM_DURATIONS frames long.
    run_pad = NUM_DURATIONS
    nodes += [
        const("run_pads", np.array([0, 0, 0, 0, 0, run_pad], dtype=np.int64)),
        helper.make_node("Pad", ["active", "run_pads", "zero"], ["active_ahead"], mode="constant"),
        helper.make_node("Pad", ["fraction", "run_pads", "zero"], ["fraction_ahead"], mode="constant"),
        helper.make_node("Mul", ["active", "fraction"], ["run_0"]),
    ]
    run_mask, run_sum = "active", "run_0"
    for k in range(1, NUM_DURATIONS):
        nodes += [
            const(f"start_{k}", np.array([k], dtype=np.int64)),
            const(f"end_{k}", np.array([k - run_pad], dtype=np.int64)),
            helper.make_node("Slice", ["active_ahead", f"start_{k}", f"end_{k}", "idx2"], [f"active_{k}"]),
            helper.make_node("Slice", ["fraction_ahead", f"start_{k}", f"end_{k}", "idx2"], [f"fraction_{k}"]),
            helper.make_node("Mul", [run_mask, f"active_{k}"], [f"mask_{k}"]),
            helper.make_node("Mul", [f"mask_{k}", f"fraction_{k}"], [f"part_{k}"]),
            helper.make_node("Add", [run_sum, f"part_{k}"], [f"run_{k}"]),
        ]
        run_mask, run_sum = f"mask_{k}", f"run_{k}"
    nodes += [
        helper.make_node("Mul", ["onset", run_sum], ["onset_run"]),
        helper.make_node("ReduceSum", ["onset_run", "axis_bands"], ["run_at_onset"], keepdims=1),
        helper.make_node("ReduceSum", ["onset", "axis_bands"], ["onsets"], keepdims=1),
        helper.make_node("Clip", ["onsets", "zero", "one"], ["any_onset"]),
        helper.make_node("Sub", ["run_at_onset", "one"], ["run_extra"]),
        helper.make_node("Mul", ["any_onset", "run_extra"], ["duration_extra"]),
        helper.make_node("Add", ["one", "duration_extra"], ["duration_raw"]),
        helper.make_node("Clip", ["duration_raw", "one", "max_duration"], ["duration"]),  # (B,1,T')
        helper.make_node("Sub", ["durations", "duration"], ["duration_diff"]),
        helper.make_node("Mul", ["duration_diff", "duration_diff"], ["duration_sq"]),
        helper.make_node("Neg", ["duration_sq"], ["duration_logits"]),
        helper.make_node("Mul", ["onset", "token_score"], ["token_logits"]),
        # Like a real encoder, refuse an input without frames: reading the
        # first frame fails then (and adds nothing otherwise).
        const("first_frame", np.array([0], dtype=np.int64)),
        helper.make_node("Gather", ["audio_signal", "first_frame"], ["first_features"], axis=2),
        helper.make_node("ReduceSum", ["first_features", "axis_bands"], ["first_sum"], keepdims=1),
        helper.make_node("Mul", ["first_sum", "zero"], ["first_nothing"]),  # (B,1,1)
        helper.make_node("Mul", ["any_onset", "zero"], ["unk_base"]),
        helper.make_node("Add", ["unk_base", "first_nothing"], ["unk_logit"]),
        helper.make_node("Add", ["unk_logit", "blank_score"], ["blank_logit"]),
        helper.make_node("Concat", ["unk_logit", "token_logits", "blank_logit", "duration_logits"], ["outputs"], axis=1),
        helper.make_node("Add", ["length", "lead"], ["len_led"]),
        helper.make_node("Add", ["len_led", "sub_minus_one"], ["len_round"]),
        helper.make_node("Div", ["len_round", "sub"], ["encoded_lengths"]),
    ]
    out_dim = vocab_size + 1 + NUM_DURATIONS
    assert out_dim == w + 2 + NUM_DURATIONS
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", FEATURE_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["B"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", out_dim, "T_out"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"]),
        ],
    )
    model = finish(graph)
    metadata = {
        "vocab_size": str(vocab_size),
        "subsampling_factor": str(SUBSAMPLING),
        "pred_rnn_layers": str(PRED_RNN_LAYERS),
        "pred_hidden": str(PRED_HIDDEN),
        "normalize_type": "",
        "feat_dim": str(FEATURE_DIM),
        "model_type": "EncDecRNNTBPEModel",
        "url": "synthetic://vantrel-subtitles/parakeet-tdt-test-model",
        "comment": "Synthetic tone-burst recogniser for tests; not a speech model.",
    }
    for key, value in (metadata_changes or {}).items():
        if value is None:
            metadata.pop(key, None)
        else:
            metadata[key] = value
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    return model, out_dim


def make_decoder():
    graph = helper.make_graph(
        [
            helper.make_node("Transpose", ["states.1"], ["outputs"], perm=[1, 2, 0]),
            helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
            helper.make_node("Identity", ["states.1"], ["states"]),
            helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
        ],
        "decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
            helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [PRED_RNN_LAYERS, "B", PRED_HIDDEN]),
            helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [PRED_RNN_LAYERS, "B", PRED_HIDDEN]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", PRED_HIDDEN, PRED_RNN_LAYERS]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
            helper.make_tensor_value_info("states", TensorProto.FLOAT, [PRED_RNN_LAYERS, "B", PRED_HIDDEN]),
            helper.make_tensor_value_info("162", TensorProto.FLOAT, [PRED_RNN_LAYERS, "B", PRED_HIDDEN]),
        ],
    )
    return finish(graph)


def make_joiner(out_dim, operator="Unsqueeze"):
    graph = helper.make_graph(
        [
            const("axes_1", np.array([1], dtype=np.int64)),
            helper.make_node("Transpose", ["encoder_outputs"], ["enc_t"], perm=[0, 2, 1]),
            helper.make_node(operator, ["enc_t", "axes_1"], ["outputs"]),
        ],
        "joiner",
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", out_dim, 1]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["B", PRED_HIDDEN, 1]),
        ],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, out_dim])],
    )
    return finish(graph, check=operator == "Unsqueeze")


def finish(graph, check=True):
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        producer_name="vantrel-subtitles-test-model",
        producer_version="1",
    )
    model.ir_version = 8
    if check:
        onnx.checker.check_model(model)
    return model


def tokens_text(words):
    lines = ["<unk> 0"]
    lines += [f"{token} {i + 1}" for i, (token, _, _, _) in enumerate(words)]
    lines.append(f"<blk> {len(words) + 1}")
    return "\n".join(lines) + "\n"


def write(output_dir, words=WORDS, metadata_changes=None, joiner_operator="Unsqueeze", token_lines=None,
          network_changes=None):
    os.makedirs(output_dir, exist_ok=True)
    vocab_size = len(words) + 1  # <unk> and the band tokens, without <blk>
    encoder, out_dim = make_encoder(words, vocab_size, metadata_changes)
    lines = tokens_text(words).splitlines()
    for old, new in (token_lines or {}).items():
        lines[lines.index(old)] = new
    networks = {
        "encoder.int8.onnx": encoder,
        "decoder.int8.onnx": make_decoder(),
        "joiner.int8.onnx": make_joiner(out_dim, joiner_operator),
    }
    for name, changes in (network_changes or {}).items():
        for change in changes:
            change(networks[name].graph)
    files = {name: network.SerializeToString() for name, network in networks.items()}
    files["tokens.txt"] = ("\n".join(lines) + "\n").encode("utf-8")
    for name, data in files.items():
        # Written beside and renamed, so an interrupted build never leaves a
        # half-written model that looks complete.
        path = os.path.join(output_dir, name)
        with open(path + ".part", "wb") as handle:
            handle.write(data)
        os.replace(path + ".part", path)


# Changes to the declared signature of a built network's graph, for the
# broken variants. They are made after the ONNX checker has passed the
# network, so they may leave a signature that no longer fits its nodes.
def set_element_type(kind, index, element_type):
    def change(graph):
        getattr(graph, kind)[index].type.tensor_type.elem_type = element_type

    return change


def set_shape(kind, index, dims):
    """dims None leaves the shape undeclared; a text is a symbolic size."""

    def change(graph):
        tensor = getattr(graph, kind)[index].type.tensor_type
        tensor.ClearField("shape")
        if dims is not None:
            tensor.shape.SetInParent()
            for size in dims:
                dim = tensor.shape.dim.add()
                if isinstance(size, str):
                    dim.dim_param = size
                else:
                    dim.dim_value = size

    return change


def add_input(name, element_type, dims):
    def change(graph):
        graph.input.append(helper.make_tensor_value_info(name, element_type, dims))

    return change


def remove_input(index):
    def change(graph):
        del graph.input[index]

    return change


def network(name, *changes):
    """The write() arguments that make `changes` to NAME.int8.onnx."""
    return {"network_changes": {f"{name}.int8.onnx": list(changes)}}


def initialise_input(index, shape):
    """Gives an input a stored value: the runtime then no longer asks for it."""

    def change(graph):
        name = graph.input[index].name
        graph.initializer.append(numpy_helper.from_array(np.zeros(shape, dtype=np.float32), name))

    return change


# Models that are complete on disk but that the recogniser library cannot
# use: it ends the process on some (at the load, or for the GigaAM one at the
# first decode), fails at every decode with others (networks whose
# signatures do not fit what it passes them), and refuses the one whose
# joiner uses an operator that does not exist politely.
# Name -> arguments of write(): encoder metadata changes (None removes the
# entry), the joiner's operator, tokens.txt lines to replace, or changes to
# a network's signature by file name.
BROKEN_VARIANTS = {
    "missing-vocab-size": {"metadata_changes": {"vocab_size": None}},
    "missing-pred-hidden": {"metadata_changes": {"pred_hidden": None}},
    "unreadable-subsampling": {"metadata_changes": {"subsampling_factor": "eight"}},
    "negative-rnn-layers": {"metadata_changes": {"pred_rnn_layers": "-1"}},
    "unknown-normalisation": {"metadata_changes": {"normalize_type": "bogus"}},
    "not-marked-tdt": {"metadata_changes": {"url": "synthetic://vantrel-subtitles/plain-transducer"}},
    "vocabulary-mismatch": {"metadata_changes": {"vocab_size": str(len(WORDS))}},
    "state-size-mismatch": {"metadata_changes": {"pred_hidden": str(PRED_HIDDEN * 2)}},
    "feature-size-mismatch": {"metadata_changes": {"feat_dim": "64"}},
    # GigaAM's front end gives 64 features to an encoder that takes 80.
    "giga-am-features": {"metadata_changes": {"is_giga_am": "1"}},
    "negative-giga-am": {"metadata_changes": {"is_giga_am": "-1"}},
    # The library takes the first of two '<blk>' lines: not the last token.
    "duplicate-blank": {"token_lines": {"s 7": "<blk> 7"}},
    "unknown-operator": {"joiner_operator": "NoSuchOperator"},
    # Networks whose signatures do not fit what the recogniser passes.
    "encoder-integer-features": network("encoder", set_element_type("input", 0, TensorProto.INT32)),
    "encoder-float-lengths": network("encoder", set_element_type("output", 1, TensorProto.FLOAT)),
    "decoder-float-targets": network("decoder", set_element_type("input", 0, TensorProto.FLOAT)),
    "joiner-double-scores": network("joiner", set_element_type("output", 0, TensorProto.DOUBLE)),
    "encoder-features-of-rank-2": network("encoder", set_shape("input", 0, ["B", FEATURE_DIM])),
    "decoder-state-of-rank-2": network("decoder", set_shape("input", 2, [PRED_RNN_LAYERS, PRED_HIDDEN])),
    "encoder-extra-input": network("encoder", add_input("extra", TensorProto.FLOAT, ["B"])),
    "joiner-one-input": network("joiner", remove_input(1)),
    # An input with a stored value is no input to the runtime: three are left.
    "decoder-state-initialised": network("decoder", initialise_input(3, [PRED_RNN_LAYERS, 1, PRED_HIDDEN])),
    "state-layers-mismatch": {"metadata_changes": {"pred_rnn_layers": str(PRED_RNN_LAYERS + 1)}},
    # The encoder gives len(WORDS) + 2 + NUM_DURATIONS values a frame.
    "joiner-encoder-size-mismatch": network("joiner", set_shape("input", 0, ["B", len(WORDS) + 3 + NUM_DURATIONS, 1])),
    "joiner-decoder-size-mismatch": network("joiner", set_shape("input", 1, ["B", PRED_HIDDEN * 2, 1])),
    "joiner-scores-without-shape": network("joiner", set_shape("output", 0, None)),
    # Scores for the tokens and '<blk>' only, in a model marked TDT.
    "joiner-without-durations": network("joiner", set_shape("output", 0, ["B", 1, 1, len(WORDS) + 2])),
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output_dir")
    parser.add_argument(
        "--broken-variants",
        metavar="DIR",
        help="also write one broken model per BROKEN_VARIANTS entry into DIR/<name>",
    )
    args = parser.parse_args(argv)
    write(args.output_dir)
    if args.broken_variants:
        # Written afresh, so that a variant dropped from the list does not
        # linger in a build folder and get counted by the tests.
        shutil.rmtree(args.broken_variants, ignore_errors=True)
        for name, arguments in BROKEN_VARIANTS.items():
            write(os.path.join(args.broken_variants, name), **arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
