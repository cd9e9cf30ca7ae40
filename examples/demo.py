"""A first look at ferrolinde: import the module and list what it offers."""

import ferrolinde
from ferrolinde import _native


def main() -> None:
    names = list(_native.__all__)
    print(f"ferrolinde {getattr(ferrolinde, '__version__', '')} from {_native.__file__}")
    print(f"{len(names)} public names")
    for name in names:
        print(f"  {name}")


if __name__ == "__main__":
    main()
