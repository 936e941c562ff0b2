#!/usr/bin/python3
"""Writes small ONNX models with the input and output shapes of real text
models, for tests and benchmarks (no real weights exist on these machines).

  make_onnx_models.py embedding OUT.onnx --vocab N
      input_ids, attention_mask, token_type_ids -> last_hidden_state [b, s, 4];
      token i becomes (i, 1, i % 2, 0) plus (0, 0, 0, type id), zero where masked.
  make_onnx_models.py cross-encoder OUT.onnx --vocab N --weights ID:W,...
      input_ids, attention_mask, token_type_ids -> logits [b, 1]: the sum of the
      weights of the unmasked tokens.
  make_onnx_models.py marian DIR --vocab N [--map FROM:TO,...]
      encoder_model.onnx and decoder_model.onnx of a toy Marian model: the decoder
      at step t predicts source token t, mapped through FROM:TO pairs.
  make_onnx_models.py bert OUT.onnx --vocab N [--layers 12 --hidden 384 --heads 12 --max-len 512]
      a BERT encoder of that shape with random weights (fixed seed).

Needs Debian's python3-onnx and python3-numpy.
"""
import argparse
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def text_inputs():
    return [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
            for n in ("input_ids", "attention_mask", "token_type_ids")]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="tovik-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def embedding(args):
    v = args.vocab
    table = np.zeros((v, 4), np.float32)
    table[:, 0] = np.arange(v)
    table[:, 1] = 1
    table[:, 2] = np.arange(v) % 2
    types = np.array([[0, 0, 0, 0], [0, 0, 0, 1]], np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["words"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["kinds"]),
        helper.make_node("Add", ["words", "kinds"], ["summed"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["summed", "mask3"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "toy-embedding", text_inputs(),
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", 4])],
        [const("table", table), const("types", types), const("last_axis", np.array([-1], np.int64))])
    save(graph, args.out)


def cross_encoder(args):
    weights = np.zeros((args.vocab, 1), np.float32)
    for pair in filter(None, args.weights.split(",")):
        token, weight = pair.split(":")
        weights[int(token), 0] = float(weight)
    nodes = [
        helper.make_node("Gather", ["weights", "input_ids"], ["per_token"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["per_token", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "sequence_axis"], ["logits"], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "toy-cross-encoder", text_inputs(),
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])],
        [const("weights", weights), const("last_axis", np.array([-1], np.int64)),
         const("sequence_axis", np.array([1], np.int64))])
    save(graph, args.out)


def marian(args):
    v = args.vocab
    mapping = np.eye(v, dtype=np.float32)
    for pair in filter(None, args.map.split(",")):
        source, target = (int(x) for x in pair.split(":"))
        mapping[source] = 0
        mapping[source, target] = 1
    encoder = helper.make_graph(
        [helper.make_node("Gather", ["one_hot", "input_ids"], ["last_hidden_state"])],
        "toy-marian-encoder",
        [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "source"]) for n in ("input_ids", "attention_mask")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "source", v])],
        [const("one_hot", np.eye(v, dtype=np.float32))])
    save(encoder, f"{args.out}/encoder_model.onnx")
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["target_shape"]),
        helper.make_node("Gather", ["target_shape", "one"], ["target_length"]),
        helper.make_node("Slice", ["encoder_hidden_states", "zero", "target_length", "one"], ["aligned"]),
        helper.make_node("MatMul", ["aligned", "mapping"], ["logits"]),
    ]
    decoder = helper.make_graph(
        nodes, "toy-marian-decoder",
        [helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, ["batch", "source"]),
         helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "target"]),
         helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, ["batch", "source", v])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "target", v])],
        [const("mapping", mapping), const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64))])
    save(decoder, f"{args.out}/decoder_model.onnx")


def bert(args):
    rng = np.random.default_rng(7)
    h, heads, inner = args.hidden, args.heads, args.hidden * 4
    dh = h // heads
    inits, nodes = [], []

    def weight(name, *shape, scale=0.02):
        inits.append(const(name, (rng.standard_normal(shape) * scale).astype(np.float32)))
        return name

    def fixed(name, array):
        inits.append(const(name, array))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def layer_norm(x, prefix):
        return node("LayerNormalization", [x, fixed(prefix + ".g", np.ones(h, np.float32)),
                                           fixed(prefix + ".b", np.zeros(h, np.float32))], prefix + ".out", axis=-1)

    def dense(x, prefix, n_in, n_out):
        y = node("MatMul", [x, weight(prefix + ".w", n_in, n_out)], prefix + ".mm")
        return node("Add", [y, fixed(prefix + ".b", np.zeros(n_out, np.float32))], prefix + ".out")

    fixed("axes12", np.array([1, 2], np.int64))
    fixed("heads_shape", np.array([0, 0, heads, dh], np.int64))
    fixed("merge_shape", np.array([0, 0, h], np.int64))
    fixed("scale", np.array(1.0 / np.sqrt(dh), np.float32))
    fixed("one_f", np.array(1.0, np.float32))
    fixed("half", np.array(0.5, np.float32))
    fixed("big_negative", np.array(-10000.0, np.float32))
    fixed("sqrt2", np.array(np.sqrt(2.0), np.float32))
    fixed("zero_i", np.array(0, np.int64))
    fixed("one_i", np.array(1, np.int64))

    node("Shape", ["input_ids"], "ids_shape")
    node("Gather", ["ids_shape", "one_i"], "seq_len", axis=0)
    node("Range", ["zero_i", "seq_len", "one_i"], "positions")
    words = node("Gather", [weight("word_embeddings", args.vocab, h), "input_ids"], "words")
    pos = node("Gather", [weight("position_embeddings", args.max_len, h), "positions"], "pos")
    kinds = node("Gather", [weight("type_embeddings", 2, h), "token_type_ids"], "kinds")
    x = node("Add", [node("Add", [words, pos], "wp"), kinds], "emb")
    x = layer_norm(x, "emb_ln")

    mask = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    mask = node("Unsqueeze", [mask, "axes12"], "mask4")
    bias = node("Mul", [node("Sub", ["one_f", mask], "inv_mask"), "big_negative"], "mask_bias")

    for i in range(args.layers):
        p = f"l{i}"

        def split_heads(t, name):
            r = node("Reshape", [t, "heads_shape"], name + ".r")
            return node("Transpose", [r], name + ".t", perm=[0, 2, 1, 3])

        q = split_heads(dense(x, p + ".q", h, h), p + ".qh")
        k = node("Transpose", [node("Reshape", [dense(x, p + ".k", h, h), "heads_shape"], p + ".kr")], p + ".kt",
                 perm=[0, 2, 3, 1])
        v = split_heads(dense(x, p + ".v", h, h), p + ".vh")
        scores = node("Add", [node("Mul", [node("MatMul", [q, k], p + ".qk"), "scale"], p + ".scaled"), bias],
                      p + ".masked")
        probs = node("Softmax", [scores], p + ".probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], p + ".ctx")], p + ".ctx_t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, "merge_shape"], p + ".ctx_m")
        x = layer_norm(node("Add", [x, dense(ctx, p + ".o", h, h)], p + ".res1"), p + ".ln1")
        up = dense(x, p + ".up", h, inner)
        erf = node("Erf", [node("Div", [up, "sqrt2"], p + ".div")], p + ".erf")
        gelu = node("Mul", [node("Mul", [up, "half"], p + ".halfx"), node("Add", [erf, "one_f"], p + ".erf1")], p + ".gelu")
        x = layer_norm(node("Add", [x, dense(gelu, p + ".down", inner, h)], p + ".res2"), p + ".ln2")

    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    graph = helper.make_graph(
        nodes, "bert", text_inputs(),
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", h])], inits)
    save(graph, args.out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["embedding", "cross-encoder", "marian", "bert"])
    parser.add_argument("out")
    parser.add_argument("--vocab", type=int, required=True)
    parser.add_argument("--weights", default="")
    parser.add_argument("--map", default="")
    parser.add_argument("--layers", type=int, default=12)
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--heads", type=int, default=12)
    parser.add_argument("--max-len", type=int, default=512)
    args = parser.parse_args()
    {"embedding": embedding, "cross-encoder": cross_encoder, "marian": marian, "bert": bert}[args.kind](args)


if __name__ == "__main__":
    main()
