"""Discount codes (US-102).

An order holds at most one code; applying a code replaces the stored one.
Before BUG-042 the codes were appended, so a refreshed page applied twice.
"""

from dataclasses import dataclass
from datetime import date
from decimal import Decimal

from .money import percent_of


@dataclass(frozen=True)
class DiscountCode:
    code: str
    percent: Decimal | None = None
    amount_cents: int | None = None
    expires: date | None = None
    remaining_uses: int | None = None


class CodeRefused(ValueError):
    pass


def normalise(raw: str) -> str:
    return raw.strip().upper()


def discount_cents(code: DiscountCode, subtotal_cents: int, today: date) -> int:
    if code.expires is not None and today > code.expires:
        raise CodeRefused(f"This code expired on {code.expires.isoformat()}")
    if code.remaining_uses == 0:
        raise CodeRefused("This code has been fully redeemed")
    if code.percent is not None:
        return percent_of(subtotal_cents, code.percent)
    # A fixed amount never takes the subtotal below zero.
    return min(code.amount_cents or 0, subtotal_cents)
