"""Sales tax per line item (US-101, BUG-057)."""

from decimal import Decimal

from .money import percent_of

# Rates in percent by two-letter state code; states without sales tax map to 0.
RATES = {
    "CA": Decimal("7.25"),
    "NY": Decimal("4.00"),
    "OR": Decimal("0"),
    "WA": Decimal("6.50"),
}


class UnknownDestination(ValueError):
    pass


def line_tax(line_total_cents: int, state: str) -> int:
    try:
        rate = RATES[state]
    except KeyError:
        raise UnknownDestination(f"We can't ship to this address yet ({state})") from None
    return percent_of(line_total_cents, rate)
