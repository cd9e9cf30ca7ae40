"""Writes the deep-tree seeds of the model corpus: a classifier and a ranker document whose one
tree is a chain of 1,000 axis branches. Read on the caller's stack, such a document overflows the
small stack the replay gives its inputs; the module and the harness read it on a deep stack."""

from pathlib import Path

DEPTH = 1000
CORPUS = Path(__file__).resolve().parent / "corpus" / "model"


def chain(depth):
    # Records in their array form keep the seed small: Branch = [split, left, right, gain, cover].
    head = '{"Branch":[{"Axis":[0,0.5,true]},{"Leaf":[1,1,0]},'
    return head * depth + '{"Leaf":[0,1,0]}' + ",0,2]}" * depth


def main():
    tree = "[" + chain(DEPTH) + "]"
    classifier = ('{"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[0.0],"learning_rate":0.1,'
                  '"feature_count":1,"class_values":[0.0,1.0],"trees":[[' + tree + "]]}")
    ranker = ('{"artifact_version":1,"objective":"PairwiseLogit","init_score":0.0,"learning_rate":0.1,'
              '"feature_count":1,"trees":[' + tree + "]}")
    (CORPUS / "12_deep_classifier.json").write_text(classifier)
    (CORPUS / "13_deep_ranker.json").write_text(ranker)


if __name__ == "__main__":
    main()
