"""Payment provider webhooks, processed idempotently (ADR-002, BUG-063)."""

import sqlite3

from ..pricing.money import format_usd


def handle_event(db: sqlite3.Connection, event: dict) -> int:
    """Applies one provider event; returns the HTTP status to answer with."""
    with db:
        seen = db.execute(
            "SELECT 1 FROM processed_events WHERE event_id = ?", (event["id"],)
        ).fetchone()
        if seen:
            return 200  # a retry of an event we already applied
        db.execute("INSERT INTO processed_events (event_id) VALUES (?)", (event["id"],))
        if event["type"] == "payment.captured":
            order = event["data"]["order_number"]
            amount = event["data"]["amount_cents"]
            db.execute(
                "UPDATE orders SET state = 'paid', paid_cents = ? WHERE number = ?",
                (amount, order),
            )
            db.execute(
                "INSERT INTO order_log (number, message) VALUES (?, ?)",
                (order, f"captured {format_usd(amount)}"),
            )
    return 200
