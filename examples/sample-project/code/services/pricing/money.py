"""Integer money helpers (ADR-001): every amount is in cents."""

from decimal import ROUND_HALF_EVEN, Decimal


def percent_of(amount_cents: int, percent: Decimal) -> int:
    """`percent` of `amount_cents`, rounded half-even to a whole cent."""
    exact = Decimal(amount_cents) * percent / Decimal(100)
    return int(exact.quantize(Decimal(1), rounding=ROUND_HALF_EVEN))


def format_usd(amount_cents: int) -> str:
    sign = "-" if amount_cents < 0 else ""
    dollars, cents = divmod(abs(amount_cents), 100)
    return f"{sign}${dollars:,}.{cents:02d}"
